// A USB character panel behind the panel driver's transport, for tests that
// read what the program shows on it and press its keys.
#pragma once

#include "shell/usblcd.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>
#include <vector>

namespace screentest
{

// A panel of four rows of 20 characters behind the driver's transport: it
// follows the clear, row-address and data requests as the panel's
// controller would, and answers key reads from a queue of readings.
class PanelScreen : public UsbLcdTransport
{
public:
    std::vector<UsbLcdPanel> findPanels() override { return {{"001", "004"}}; }
    bool open(size_t, std::string *) override { return true; }
    void close() override {}
    int control(uint8_t, uint8_t request, uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                unsigned) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        int answer = 0;
        if (request == LCD_ECHO) {
            answer = value;
        } else if (request == LCD_GET_FWVER) {
            answer = 0x0201;
        } else if (request == LCD_GET_CTRL) {
            answer = 1;
        } else if (request == LCD_GET_KEYS) {
            if (!keys.empty()) {
                answer = keys.front();
                keys.pop_front();
            }
        } else {
            const int count = (request & 7) + 1;
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(value & 0xff), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(index & 0xff), static_cast<unsigned char>(index >> 8)};
            for (int i = 0; i < count && i < 4; ++i) {
                if ((request & 0xE0) == LCD_DATA)
                    write(bytes[i]);
                else if ((request & 0xE0) == LCD_CMD)
                    command(bytes[i]);
            }
        }
        if (data && length >= 2) {
            data[0] = static_cast<unsigned char>(answer & 0xff);
            data[1] = static_cast<unsigned char>(answer >> 8);
        }
        return length;
    }

    QStringList shown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rows;
    }
    // Every screen the panel showed before it was last cleared, in order.
    std::vector<QStringList> history()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return earlier;
    }
    // A press of key 1 or 2: down for one reading, then released.
    void press(int key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back(key);
        keys.push_back(0);
    }

private:
    void command(unsigned char c)
    {
        static const unsigned char rowAddress[4] = {0x80, 0xA8, 0x94, 0xD4};
        if (c == 0x01) {
            if (rows != QStringList(4, QString()))
                earlier.push_back(rows);
            rows = QStringList(4, QString());
            row = 0;
        }
        for (int i = 0; i < 4; ++i)
            if (c == rowAddress[i])
                row = i;
    }
    void write(unsigned char c)
    {
        if (rows[row].size() < 20)
            rows[row] += QChar::fromLatin1(static_cast<char>(c));
    }

    std::mutex mutex;
    QStringList rows = QStringList(4, QString());
    int row = 0;
    std::deque<int> keys;
    std::vector<QStringList> earlier;
};

// Put in place before the main window opens the panel, taken away after it is gone.
struct ScopedPanel {
    ScopedPanel() { usblcd_set_transport(&panel); }
    ~ScopedPanel()
    {
        release_usblcd();
        usblcd_set_transport(nullptr);
    }
    PanelScreen panel;
};

} // namespace screentest
