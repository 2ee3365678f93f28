/*
 * Drives the LCD2USB character panel with vendor control transfers that pass through a replaceable
 * transport. init_usblcd() scans, opens the first panel it can and sets handle; the request
 * functions work through that pointer and fail or do nothing while it is null. Display bytes,
 * commands as well as text, collect in a queue of up to four bytes of one type, sent when it
 * fills, when the type changes or on lcd_flush(). Settings and queries go out at once and so can
 * overtake queued bytes. The queue and handle are plain globals without a lock here, so calls must
 * not overlap.
 */
#include "shell/usblcd.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <random>

int gLCD4USBDebug = 0;

UsbLcdTransport::~UsbLcdTransport() = default;

namespace
{

// The panels on libusb, in the order the library lists the devices.
class LibusbTransport : public UsbLcdTransport
{
public:
    ~LibusbTransport() override;
    std::vector<UsbLcdPanel> findPanels() override;
    bool open(size_t index, std::string *error) override;
    void close() override;
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                uint16_t length, unsigned timeoutMs) override;

private:
    void forgetPanels();

    libusb_context *context = nullptr;
    libusb_device_handle *device = nullptr;
    std::vector<libusb_device *> found; // referenced until the next scan
};

LibusbTransport::~LibusbTransport()
{
    // The order matters: the open handle goes first, then the device references, and last the
    // context they belong to.
    close();
    forgetPanels();
    if (context)
        libusb_exit(context);
}

void LibusbTransport::forgetPanels()
{
    for (libusb_device *dev : found)
        libusb_unref_device(dev);
    found.clear();
}

std::vector<UsbLcdPanel> LibusbTransport::findPanels()
{
    forgetPanels();
    std::vector<UsbLcdPanel> panels;
    // The context is made on the first scan, not at program start. After a failed init it stays
    // null, so the next scan tries again.
    if (!context && libusb_init(&context) != 0) {
        context = nullptr;
        return panels;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != LCD2USB_VID ||
            desc.idProduct != LCD2USB_PID)
            continue;
        char bus[8], dev[8];
        snprintf(bus, sizeof bus, "%03u", libusb_get_bus_number(list[i]));
        snprintf(dev, sizeof dev, "%03u", libusb_get_device_address(list[i]));
        // The extra reference keeps the device alive when the list is freed below with its unref
        // flag set. found and panels grow together, so a position in the returned list is the
        // index that open() takes.
        found.push_back(libusb_ref_device(list[i]));
        panels.push_back({bus, dev});
    }
    // A negative count is an error code: the loop above ran no round and there is no list to free.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return panels;
}

bool LibusbTransport::open(size_t index, std::string *error)
{
    close();
    if (index >= found.size())
        return false;
    const int rc = libusb_open(found[index], &device);
    if (rc != 0) {
        device = nullptr;
        if (error)
            *error = libusb_strerror(rc);
        return false;
    }
    return true;
}

void LibusbTransport::close()
{
    if (device)
        libusb_close(device);
    device = nullptr;
}

int LibusbTransport::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                             uint16_t length, unsigned timeoutMs)
{
    if (!device)
        return -1;
    return libusb_control_transfer(device, requestType, request, value, index, data, length, timeoutMs);
}

LibusbTransport realTransport;
UsbLcdTransport *transport = &realTransport;

// The open panel, or null.
UsbLcdTransport *handle = nullptr;

unsigned char buffer[4];
// Between calls the fill is 0 with type -1, or 1 to 3 with a real type.
int buffer_current_fill = 0;
int buffer_current_type = -1;

} // namespace

void usblcd_set_transport(UsbLcdTransport *t)
{
    // Ignored while a panel is open, because release_usblcd() must close the panel through the
    // transport that opened it.
    if (handle)
        return;
    transport = t ? t : &realTransport;
}

int lcd_send(int request, int value, int index)
{
    if (!handle)
        return -1;
    int rc = handle->control(LCD_REQTYPE_OUT, static_cast<uint8_t>(request), static_cast<uint16_t>(value),
                             static_cast<uint16_t>(index), nullptr, 0, LCD_TIMEOUT_MS);
    return rc < 0 ? -1 : 0;
}

void lcd_flush()
{
    if (buffer_current_type == -1)
        return;
    // The low bits of the request hold the count less one, and the bytes are packed low byte first
    // into value and index. For example, 0x0C, 0x01, 0x03 queued with type 0x38 go out as request
    // 0x3A with value 0x010C and 0x03 in the low byte of index; the unused fourth byte is whatever
    // an earlier send left there.
    lcd_send(buffer_current_type | (buffer_current_fill - 1), buffer[0] | (buffer[1] << 8),
             buffer[2] | (buffer[3] << 8));
    // Emptied whether or not the transfer worked, so bytes that failed are not sent again.
    buffer_current_type = -1;
    buffer_current_fill = 0;
}

void lcd_enqueue(int type, int value)
{
    // One request has a single type for all its bytes. Sending the waiting ones first also keeps
    // commands and text in the order they were queued.
    if (buffer_current_type >= 0 && buffer_current_type != type)
        lcd_flush();
    buffer[buffer_current_fill++] = static_cast<unsigned char>(value);
    buffer_current_type = type;
    if (buffer_current_fill == 4)
        lcd_flush();
}

void lcd_command(int ctrl, unsigned char cmd)
{
    lcd_enqueue(LCD_CMD | ctrl, cmd);
}

void lcd_clear()
{
    lcd_command(LCD_BOTH, 0x01);
    lcd_command(LCD_BOTH, 0x03);
}

void lcd_home()
{
    lcd_command(LCD_BOTH, 0x03);
}

void lcd_write(const char *data)
{
    for (; *data; ++data)
        lcd_enqueue(LCD_DATA | LCD_CTRL_0, static_cast<unsigned char>(*data));
    // Sends the remainder: "Hello" fills one transfer with "Hell" and leaves "o" for this one. An
    // empty string still pushes out waiting commands.
    lcd_flush();
}

int lcd_get(unsigned char cmd)
{
    if (!handle) {
        fprintf(stderr, "%s: handle is NULL", __func__);
        return -1;
    }
    // Zeroed so that a reply of one byte reads as that byte alone. Two bytes give 0 to 65535,
    // which leaves -1 free to mean failure.
    unsigned char reply[2] = {0, 0};
    int rc = handle->control(LCD_REQTYPE_IN, cmd, 0, 0, reply, sizeof reply, LCD_TIMEOUT_MS);
    if (rc < 0)
        return -1;
    return reply[0] | (reply[1] << 8);
}

void lcd_set(unsigned char cmd, int value)
{
    if (!handle) {
        fprintf(stderr, "%s: handle is NULL", __func__);
        return;
    }
    handle->control(LCD_REQTYPE_OUT, cmd, static_cast<uint16_t>(value), 0, nullptr, 0, LCD_TIMEOUT_MS);
}

void lcd_set_contrast(int value)
{
    lcd_set(LCD_SET_CONTRAST, value);
}

void lcd_set_brightness(int value)
{
    lcd_set(LCD_SET_BRIGHTNESS, value);
}

void lcd_echo()
{
    if (!handle) {
        fprintf(stderr, "%s: handle is NULL", __func__);
        return;
    }
    static std::minstd_rand random{std::random_device{}()};
    const int transfers = 100;
    int errors = 0;
    for (int i = 0; i < transfers; ++i) {
        // The cast keeps the low 16 bits, as much as the value field and the two reply bytes can
        // carry.
        const uint16_t value = static_cast<uint16_t>(random());
        unsigned char reply[2] = {0, 0};
        // A failed transfer ends the test without a verdict; only replies that differ count as
        // errors.
        if (handle->control(LCD_REQTYPE_IN, LCD_ECHO, value, 0, reply, sizeof reply, LCD_TIMEOUT_MS) < 0)
            return;
        if ((reply[0] | (reply[1] << 8)) != value)
            ++errors;
    }
    if (errors)
        fprintf(stderr, "ERROR: %d out of %d echo transfers failed!\n", errors, transfers);
    else
        puts("Echo test successful!");
}

void lcd_get_version()
{
    int version = lcd_get(LCD_GET_FWVER);
    // The low byte is printed first: 0x0201 reads as 1.2.
    if (version != -1)
        printf("Firmware version %d.%d\n", version & 0xff, version >> 8);
}

void lcd_get_controller()
{
    int ctrl = lcd_get(LCD_GET_CTRL);
    if (ctrl == -1)
        return;
    if (ctrl)
        printf("Installed controllers: %s%s\n", (ctrl & 1) ? "CTRL0" : "", (ctrl & 2) ? " CTRL1" : "");
    else
        puts("No controllers installed!");
}

void lcd_get_keys()
{
    int keys = lcd_get(LCD_GET_KEYS);
    if (keys != -1)
        printf("Keys: 0:%s 1:%s\n", (keys & 1) ? "on" : "off", (keys & 2) ? "on" : "off");
}

int init_usblcd()
{
    if (handle)
        release_usblcd();
    // The first panel that opens is the one; later ones stay closed.
    const std::vector<UsbLcdPanel> panels = transport->findPanels();
    bool opened = false;
    for (size_t i = 0; i < panels.size() && !opened; ++i) {
        printf("Found LCD2USB device on bus %s device %s.\n", panels[i].bus.c_str(), panels[i].device.c_str());
        std::string error;
        opened = transport->open(i, &error);
        if (!opened && gLCD4USBDebug)
            fprintf(stderr, "Error: Cannot open USB device: %s\n", error.c_str());
    }
    if (!opened) {
        if (gLCD4USBDebug)
            fprintf(stderr, "Error: Could not find LCD2USB device: (VID: 0x%04X, PID: 0x%04X)\n", LCD2USB_VID,
                    LCD2USB_PID);
        fflush(stdout);
        return -1;
    }
    // Must come before the calls below, which all go through handle. Their results are not
    // checked, so the return value tells only that a panel was opened.
    handle = transport;
    lcd_echo();
    lcd_get_version();
    lcd_get_controller();
    lcd_get_keys();
    lcd_set_contrast(200);
    lcd_set_brightness(255);
    // Stays queued and goes out with the first text.
    lcd_command(LCD_BOTH, 0x0C);
    lcd_clear();
    fflush(stdout);
    return 0;
}

void release_usblcd()
{
    if (!handle)
        return;
    handle->close();
    handle = nullptr;
    // Otherwise bytes queued for this panel would go to the next one opened.
    buffer_current_type = -1;
    buffer_current_fill = 0;
}

int is_key_pressed()
{
    int keys = lcd_get(LCD_GET_KEYS);
    if (keys < 0)
        return 0;
    // Key 1 wins when both are down: 3 gives 1.
    if (keys & 1)
        return 1;
    if (keys & 2)
        return 2;
    return 0;
}
