// Driver of the USB character panel (four rows of 20 characters, two keys)
// that lets the installer run without a screen. The panel speaks vendor
// control requests; the requests go through a small transport so that the
// tests can stand in for the panel. Callers serialise every use of the
// driver with mUSBLCDMutex (shell/usblcdevent.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Vendor and product id of the panel's USB interface.
constexpr uint16_t LCD2USB_VID = 0x0403;
constexpr uint16_t LCD2USB_PID = 0xC630;

// Request classes and targets; a display request adds the byte count less one.
constexpr int LCD_ECHO = 0 << 5;
constexpr int LCD_CMD = 1 << 5;
constexpr int LCD_DATA = 2 << 5;
constexpr int LCD_SET = 3 << 5;
constexpr int LCD_GET = 4 << 5;
constexpr int LCD_CTRL_0 = 1 << 3;
constexpr int LCD_CTRL_1 = 2 << 3;
constexpr int LCD_BOTH = 3 << 3;
constexpr int LCD_SET_CONTRAST = LCD_SET | (0 << 3);
constexpr int LCD_SET_BRIGHTNESS = LCD_SET | (1 << 3);
constexpr int LCD_GET_FWVER = LCD_GET | (0 << 3);
constexpr int LCD_GET_KEYS = LCD_GET | (1 << 3);
constexpr int LCD_GET_CTRL = LCD_GET | (2 << 3);

constexpr uint8_t LCD_REQTYPE_OUT = 0x40; // vendor, device, host to device
constexpr uint8_t LCD_REQTYPE_IN = 0xC0;  // vendor, device, device to host
constexpr unsigned LCD_TIMEOUT_MS = 1000;

// One panel the bus scan found: its bus and device as the system names them.
struct UsbLcdPanel {
    std::string bus;
    std::string device;
};

// The way to the panels. findPanels() lists the panels present, bus by bus;
// open() opens one of that list (false, with the reason, when it cannot);
// control() is one control transfer on the open panel and returns the bytes
// moved or a negative number on failure.
class UsbLcdTransport
{
public:
    virtual ~UsbLcdTransport();
    virtual std::vector<UsbLcdPanel> findPanels() = 0;
    virtual bool open(size_t index, std::string *error) = 0;
    virtual void close() = 0;
    virtual int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                        uint16_t length, unsigned timeoutMs) = 0;
};

// The transport the driver uses from now on; null restores the real USB one.
// The driver does not own it. Only while no panel is open.
void usblcd_set_transport(UsbLcdTransport *transport);

// Extra panel diagnostics on standard error.
extern int gLCD4USBDebug;

int lcd_send(int request, int value, int index);
void lcd_enqueue(int type, int value);
void lcd_flush();
void lcd_command(int ctrl, unsigned char cmd);
void lcd_clear();
void lcd_home();
void lcd_write(const char *data);
int lcd_get(unsigned char cmd);
void lcd_set(unsigned char cmd, int value);
void lcd_set_contrast(int value);
void lcd_set_brightness(int value);
void lcd_echo();
void lcd_get_version();
void lcd_get_controller();
void lcd_get_keys();

// Opens and prepares the panel: 0 when one is open, -1 otherwise.
int init_usblcd();
// Closes the panel when one is open; waiting display bytes are dropped.
void release_usblcd();
// 1 while key 1 is down, else 2 while key 2 is down, else 0 (also when the
// panel cannot be read).
int is_key_pressed();
