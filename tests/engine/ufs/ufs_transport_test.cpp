// The query transport on the wire: request and reply bytes, answer codes,
// descriptor lengths, SG_IO retries and the search for the bsg node.
#include "engine/ufs/scsi_bsg_util.h"
#include "engine/ufs/ufs_cmds.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{
using Bytes = std::vector<uint8_t>;

// What the last SG_IO call carried, and what the next one answers.
struct Wire {
    // Copied on entry, before the fake fills in any result, so info, device_status and
    // response_len here are what the caller put in them. Its pointers lead to the caller's buffers
    // and are good just for a null check once the call is over.
    sg_io_v4 hdr{};
    Bytes request;
    Bytes dout;
    // Copied whole into the response buffer of each call that succeeds, without a look at
    // max_response_len, so a longer reply would need a longer buffer on the caller's side.
    Bytes reply = Bytes(40, 0);
    Bytes din;
    // Taken from the front, one per call; once it is empty, calls succeed. Three entries therefore
    // let the fourth call through.
    std::deque<int> errnos;
    uint32_t info = 0;
    uint32_t deviceStatus = 0; // SCSI status of a SCSI command
    int calls = 0;
};
// The hook is a plain function without a context argument, so it finds the running test's state
// here. It is set between SetUp and TearDown and is used without a null check.
Wire *wire = nullptr;

// Counts and records the call before it decides the outcome, so that a call made to fail still
// shows up in calls and request. A failing call returns -1 with errno set and leaves the response,
// the input buffer and the header as they were.
int wire_sg_io(int, struct sg_io_v4 *h)
{
    ++wire->calls;
    wire->hdr = *h;
    const uint8_t *rq = reinterpret_cast<const uint8_t *>(uintptr_t(h->request));
    wire->request.assign(rq, rq + h->request_len);
    // A call without outgoing data leaves dout alone, so it may still hold the bytes of an earlier
    // call.
    if (h->dout_xfer_len) {
        const uint8_t *out = reinterpret_cast<const uint8_t *>(uintptr_t(h->dout_xferp));
        wire->dout.assign(out, out + h->dout_xfer_len);
    }
    if (!wire->errnos.empty()) {
        errno = wire->errnos.front();
        wire->errnos.pop_front();
        return -1;
    }
    memcpy(reinterpret_cast<void *>(uintptr_t(h->response)), wire->reply.data(), wire->reply.size());
    // An empty reply has no data pointer, which memcpy must never see.
    if (h->din_xfer_len && !wire->din.empty())
        memcpy(reinterpret_cast<void *>(uintptr_t(h->din_xferp)), wire->din.data(),
               std::min<size_t>(h->din_xfer_len, wire->din.size()));
    // These are failures inside a call that itself returned 0: the code under test has to look at
    // the header to notice them, because errno says nothing here.
    h->info = wire->info;
    h->device_status = wire->deviceStatus;
    if (wire->deviceStatus)
        h->response_len = 18;
    return 0;
}

// GoogleTest builds a new fixture for each test, so Wire and both records start fresh per test,
// but not per case of a table: a loop has to reset what its next case relies on.
class UfsTransport : public testing::Test
{
protected:
    void SetUp() override
    {
        wire = &w;
        bsg_set_sg_io(wire_sg_io);
    }
    void TearDown() override
    {
        // The hook goes first, since wire_sg_io would dereference the cleared pointer.
        bsg_set_sg_io(nullptr);
        wire = nullptr;
    }
    Wire w;
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
};

// A request as it must leave: the message code in host order, then the
// query UPIU, big-endian.
Bytes golden(std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    // 4 bytes of message code and 32 of UPIU. Positions in the list count from the start of the
    // request, so UPIU byte n is at n + 4: the opcode, UPIU byte 12, is at 16.
    Bytes b(36, 0);
    const uint32_t msgcode = 0x16;
    memcpy(b.data(), &msgcode, 4);
    b[4] = 0x16;
    for (auto [at, v] : bytes)
        b[at] = v;
    return b;
}
} // namespace

TEST_F(UfsTransport, GoldenRequests)
{
    uint8_t data[255] = {};
    uint32_t value = 0;
    // Lengths stand in two places: 144 is 0x90 at byte 15, the data segment length, and again at
    // byte 23, the query's own length field. The attribute value 0x01020304 goes out as 1, 2, 3, 4
    // in bytes 24 to 27.
    const struct {
        const char *what;
        std::function<int(ufs_bsg_request *, ufs_bsg_reply *)> call;
        Bytes request;
        uint32_t dout_len, din_len;
    } cases[] = {
        {"read device descriptor", [&](auto *rq, auto *rp) { return bsg_read_desc(3, rq, rp, 0, 0, 255, data); },
         golden({{9, 0x01}, {15, 0xFF}, {16, 1}, {23, 0xFF}}), 0, 255},
        {"write configuration descriptor",
         [&](auto *rq, auto *rp) { return bsg_write_desc(3, rq, rp, 1, 0, 144, data); },
         golden({{9, 0x81}, {15, 0x90}, {16, 2}, {17, 1}, {23, 0x90}}), 144, 0},
        {"read attribute with index and selector",
         [&](auto *rq, auto *rp) { return bsg_read_attr(3, rq, rp, 0x0B, 2, 5, &value); },
         golden({{9, 0x01}, {16, 3}, {17, 0x0B}, {18, 2}, {19, 5}}), 0, 0},
        {"write attribute", [&](auto *rq, auto *rp) { return bsg_write_attr(3, rq, rp, 0x0A, 0, 0, 0x01020304); },
         golden({{9, 0x81}, {16, 4}, {17, 0x0A}, {24, 1}, {25, 2}, {26, 3}, {27, 4}}), 0, 0},
    };
    // The descriptor read checks the first byte it gets back; 89 is a length it accepts for a
    // device descriptor, where 0 would make the call fail. The other three cases ask for no input
    // and don't see this.
    w.din = Bytes(89, 0);
    w.din[0] = 89;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh records for each case, so that a field one call fails to set cannot pass with the
        // value an earlier call left there.
        ufs_bsg_request rq{};
        ufs_bsg_reply rp{};
        ASSERT_EQ(c.call(&rq, &rp), 0);
        EXPECT_EQ(w.request, c.request);
        EXPECT_EQ(w.hdr.guard, 'Q');
        EXPECT_EQ(w.hdr.protocol, 0u);
        EXPECT_EQ(w.hdr.subprotocol, 2u);
        EXPECT_EQ(w.hdr.request_len, 36u);
        EXPECT_EQ(w.hdr.max_response_len, 40u);
        EXPECT_EQ(w.hdr.timeout, 0u);
        EXPECT_EQ(w.hdr.dout_xfer_len, c.dout_len);
        EXPECT_EQ(w.hdr.din_xfer_len, c.din_len);
        // Without data the pointer must be null as well as the length zero, in both directions.
        EXPECT_EQ(w.hdr.dout_xferp != 0, c.dout_len != 0);
        EXPECT_EQ(w.hdr.din_xferp != 0, c.din_len != 0);
    }
}

TEST_F(UfsTransport, ReplyValueAndResponseCodes)
{
    const struct {
        uint8_t response;
        int rc;
        const char *err;
    } cases[] = {
        {0x00, 0, ""},
        {0xF1, -1, "Err: Reserved1, for idn 0x0b\n"},
        {0xF6, -1, "Err: Parameter not readable, for idn 0x0b\n"},
        {0xF9, -1, "Err: Invalid LENGTH, for idn 0x0b\n"},
        {0xFD, -1, "Err: Invalid IDN, for idn 0x0b\n"},
        {0xFF, -1, "Err: General failure, for idn 0x0b\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.response));
        w.reply = Bytes(40, 0);
        // The reply has 8 bytes ahead of its UPIU, where the request has 4, so the response code,
        // UPIU byte 6, is at 14.
        w.reply[14] = c.response;
        // The value sits big-endian at the reply's bytes 28 to 31.
        w.reply[28] = 0xDE, w.reply[29] = 0xAD, w.reply[30] = 0xBE, w.reply[31] = 0xEF;
        // Every reply carries 0xDEADBEEF, even the refusing ones; that 7 survives proves that a
        // refused read doesn't touch the caller's value.
        uint32_t value = 7;
        CaptureStderr();
        EXPECT_EQ(bsg_read_attr(3, &req, &rep, 0x0B, 0, 0, &value), c.rc);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(value, c.rc ? 7u : 0xDEADBEEFu);
    }
}

TEST_F(UfsTransport, DescriptorLengthsAreChecked)
{
    // A refused length gives -2, apart from the -1 of a refused query. The accepted lengths depend
    // on the descriptor type: 0x59 (89) and 0x40 (64) pass for type 0, while 0x5A, one more than
    // 89, does not.
    const struct {
        uint8_t idn, length;
        int rc;
        const char *err;
    } cases[] = {
        {0, 0x59, 0, ""},
        {0, 0x40, 0, ""},
        {0, 0x5A, -2, "Err: Unofficial Device desc size, len = 0x5a\n"},
        {1, 144, 0, ""},
        {1, 230, 0, ""},
        {1, 200, -2, "Err: Unofficial Config desc size, len = 0xc8\n"},
        {1, 0, -2, "Err: Unofficial Config desc size, len = 0x0\n"},
        {7, 72, 0, ""},
        {7, 88, -2, "Err: Unofficial Geometry desc size, len = 0x58\n"},
        {5, 0x22, 0, ""}, // strings have any length
        {10, 18, 0, ""},
        {10, 19, -2, "Err: Unofficial Unknown desc size, len = 0x13\n"},
        {12, 7, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "idn " << int(c.idn) << " len " << int(c.length));
        // One byte more than the length, so that even length 0 has a first byte to report it in.
        // The sum is an int and cannot wrap.
        w.din = Bytes(c.length + 1, 0xEE);
        w.din[0] = c.length;
        uint8_t buf[255] = {};
        CaptureStderr();
        // 255 bytes are requested whatever the type; it is the descriptor's first byte that gets
        // checked, not the size asked for.
        EXPECT_EQ(bsg_read_desc(3, &req, &rep, c.idn, 0, 255, buf), c.rc);
        EXPECT_EQ(GetCapturedStderr(), c.err);
    }
}

TEST_F(UfsTransport, RetriesOnlyInterruptedOrBusyCalls)
{
    // The count includes the call that ends the series: three retryable errors and a success make
    // 4, two and EIO make 3. A non-zero info is no errno, so it ends the series at once; the
    // message then shows -22 (-EINVAL) while the caller gets -1.
    const struct {
        std::deque<int> errnos;
        uint32_t info;
        int rc, calls;
        const char *err;
    } cases[] = {
        {{EINTR, EAGAIN, EINTR}, 0, 0, 4, ""},
        {{EINTR, EAGAIN, EIO}, 0, -1, 3, "Err: bsg_query_rq: query failed, status -1 idn: 11, i: 0, s: 0\n"},
        {{EIO}, 0, -1, 1, "Err: bsg_query_rq: query failed, status -1 idn: 11, i: 0, s: 0\n"},
        {{},
         0x1,
         -1,
         1,
         "Err: Command fail with status 1 \nErr: bsg_query_rq: query failed, status -22 idn: 11, i: 0, s: 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calls);
        w.calls = 0;
        w.errnos = c.errnos;
        w.info = c.info;
        uint32_t value;
        CaptureStderr();
        EXPECT_EQ(bsg_read_attr(3, &req, &rep, 0x0B, 0, 0, &value), c.rc);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(w.calls, c.calls);
    }
}

TEST_F(UfsTransport, AttributeIdnBeyondTheStandardSendsNothing)
{
    // 57 is the last IDN let through. The counter staying at 2 shows that 58 and 255 are refused
    // before any call is made, not by the device's answer.
    uint32_t value = 0;
    EXPECT_EQ(bsg_read_attr(3, &req, &rep, 57, 0, 0, &value), 0);
    EXPECT_EQ(bsg_write_attr(3, &req, &rep, 57, 0, 0, 1), 0);
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(bsg_read_attr(3, &req, &rep, 58, 0, 0, &value), -1);
    EXPECT_EQ(bsg_write_attr(3, &req, &rep, 58, 0, 0, 1), -1);
    EXPECT_EQ(bsg_read_attr(3, &req, &rep, 255, 0, 0, &value), -1);
    EXPECT_EQ(w.calls, 2);
}

TEST_F(UfsTransport, MissingRecordsOrBufferAreRefused)
{
    uint8_t data[4] = {};
    CaptureStderr();
    // The first two calls each lack one record. The third has both but announces 4 bytes without a
    // buffer, which gets a message of its own.
    EXPECT_EQ(send_bsg_scsi_trs(3, nullptr, &rep, 36, 40, 0, nullptr, false), -EINVAL);
    EXPECT_EQ(send_bsg_scsi_trs(3, &req, nullptr, 36, 40, 4, data, true), -EINVAL);
    EXPECT_EQ(send_bsg_scsi_trs(3, &req, &rep, 36, 40, 4, nullptr, false), -EINVAL);
    EXPECT_EQ(GetCapturedStderr(), "Err: send_bsg_scsi_trs: wrong parameters\n"
                                   "Err: send_bsg_scsi_trs: wrong parameters\n"
                                   "Err: send_bsg_scsi_trs: data_buf is NULL\n");
    EXPECT_EQ(w.calls, 0);
}

TEST(UfsBsgNode, FoundByNameUnderTheSystemRoot)
{
    const struct {
        // An empty list stands for a directory without entries, which fails silently; a missing
        // directory gives the same code but also prints a message.
        std::vector<const char *> entries; // nullptr: no /dev/bsg at all
        int rc;
        const char *path;
        int host;
        const char *err;
    } cases[] = {
        {{"ufs-bsg0"}, 0, "/dev/bsg/ufs-bsg0", 0, ""},
        {{"0:0:0:0", "ufs-bsg12"}, 0, "/dev/bsg/ufs-bsg12", 12, ""},
        {{"0:0:0:0", "1:0:0:3"}, -ENODEV, "", -1, ""},
        {{}, -ENODEV, "", -1, ""},
        {{nullptr}, -ENODEV, "", -1, "Err: Directory cannot be opened!\n"},
    };
    for (const auto &c : cases) {
        testsupport::FakeSysRoot root;
        // The order matters: entries[0] may be read only once the list is known not to be empty.
        if (c.entries.empty() || c.entries[0])
            root.mkdir("/dev/bsg");
        for (const char *e : c.entries)
            if (e)
                root.write(std::string("/dev/bsg/") + e, "");
        // The failing cases expect an empty path and host -1, the same values set here, so a
        // search that finds nothing must not leave a half-made result.
        char path[255] = "";
        int host = -1;
        CaptureStderr();
        EXPECT_EQ(bsg_find_device(path, sizeof path, &host), c.rc);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(host, c.host);
    }
}

TEST_F(UfsTransport, BufferCommandsCarryTheirCdbAndData)
{
    const Bytes data = {1, 2, 3, 4, 5};
    // Offset and length are 24-bit big-endian fields in CDB bytes 3 to 5 and 6 to 8: offset
    // 0x010203 becomes 01 02 03. Mode keeps its low five bits, so 0xE1 is sent as 0x01. 0xFFFFFF
    // still fits; 0x1000000 is the first value refused.
    const struct {
        const char *what;
        bool write;
        uint8_t mode, id;
        uint32_t offset, len;
        Bytes cdb; // expected; empty when refused
        int result;
    } cases[] = {
        {"write, mode 2",
         true,
         0x02,
         0x07,
         0x010203,
         5,
         {0x3B, 0x02, 0x07, 0x01, 0x02, 0x03, 0x00, 0x00, 0x05, 0x00},
         0},
        {"read, mode bits beyond five dropped", false, 0xE1, 0x00, 0, 5, {0x3C, 0x01, 0, 0, 0, 0, 0, 0, 5, 0}, 0},
        {"read, largest offset and length",
         false,
         0x02,
         0xFF,
         0xFFFFFF,
         0xFFFFFF,
         {0x3C, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
         0},
        {"offset beyond 24 bits", true, 0x02, 0, 0x1000000, 5, {}, -EINVAL},
        {"length beyond 24 bits", false, 0x02, 0, 0, 0x1000000, {}, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, so the global pointer stays valid while the call count and the
        // recorded bytes start over.
        w = Wire{};
        w.din = {9, 8, 7, 6, 5};
        // Room for what the wire hands back; a refused length is never sent.
        Bytes in(c.len > 0xFFFFFF ? 5 : std::max<size_t>(c.len, 5), 0);
        uint8_t *buf = in.data();
        CaptureStderr();
        const int rc = c.write ? scsi_write_buffer(3, data.data(), c.mode, c.id, c.offset, c.len)
                               : scsi_read_buffer(3, buf, c.mode, c.id, c.offset, c.len);
        GetCapturedStderr();
        EXPECT_EQ(rc, c.result);
        if (c.cdb.empty()) {
            EXPECT_EQ(w.calls, 0);
            continue;
        }
        ASSERT_EQ(w.calls, 1);
        EXPECT_EQ(w.request, c.cdb);
        EXPECT_EQ(w.hdr.guard, 'Q');
        EXPECT_EQ(w.hdr.protocol, 0u);
        EXPECT_EQ(w.hdr.subprotocol, 0u) << "a SCSI command, not a transport request";
        EXPECT_EQ(c.write ? w.hdr.dout_xfer_len : w.hdr.din_xfer_len, c.len);
        EXPECT_EQ(c.write ? w.hdr.din_xfer_len : w.hdr.dout_xfer_len, 0u);
        // A read compares five bytes even when it asked for 0xFFFFFF, because five is all the fake
        // hands back.
        if (c.write)
            EXPECT_EQ(w.dout, data);
        else
            EXPECT_EQ(Bytes(in.begin(), in.begin() + 5), w.din);
    }
}

TEST_F(UfsTransport, BufferCommandFailuresAreReported)
{
    uint8_t buf[4] = {};
    // The call itself succeeds; the failure is in the SCSI status alone and must still come back
    // as -EIO.
    w.deviceStatus = 0x02; // CHECK CONDITION
    CaptureStderr();
    EXPECT_EQ(scsi_read_buffer(3, buf, 2, 0, 0, sizeof buf), -EIO);
    EXPECT_NE(GetCapturedStderr().find("Err: SCSI command 0x3c failed: status 0x2"), std::string::npos);
    // Also clears the status, so that the write can fail through errno only.
    w = Wire{};
    w.errnos = {EINTR, EIO};
    CaptureStderr();
    EXPECT_EQ(scsi_write_buffer(3, buf, 2, 0, 0, sizeof buf), -1);
    GetCapturedStderr();
    EXPECT_EQ(w.calls, 2) << "an interrupted call is made again, a failed one is not";
    CaptureStderr();
    EXPECT_EQ(scsi_read_buffer(3, nullptr, 2, 0, 0, 4), -EINVAL);
    GetCapturedStderr();
}

TEST(UfsCommandUpiu, HeaderAndCdb)
{
    const uint8_t cdb[10] = {0x3C, 0x02, 0x01, 0, 0, 0, 0, 0x10, 0, 0};
    uint8_t upiu[32];
    // A non-zero fill, so that the zeros expected after the 10-byte CDB, in bytes 26 to 31, must
    // really have been written.
    memset(upiu, 0xAA, sizeof upiu);
    ASSERT_EQ(ufs_prepare_command_upiu(upiu, UPIU_CMD_FLAGS_READ, 1, 7, 0x1000, cdb, sizeof cdb), 0);
    const Bytes expected = {0x01, 0x40, 0x01, 0x07, 0, 0, 0, 0,    0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00,
                            0x3C, 0x02, 0x01, 0,    0, 0, 0, 0x10, 0, 0, 0, 0, 0,    0,    0,    0};
    EXPECT_EQ(Bytes(upiu, upiu + 32), expected);
    uint8_t full[16];
    memset(full, 0x5C, sizeof full);
    // Sixteen bytes fill the CDB field, bytes 16 to 31, with no padding left; the 17 below are one
    // too many.
    ASSERT_EQ(ufs_prepare_command_upiu(upiu, UPIU_CMD_FLAGS_WRITE, 0xC4, 0, 0, full, sizeof full), 0);
    EXPECT_EQ(Bytes(upiu + 16, upiu + 32), Bytes(16, 0x5C));
    EXPECT_EQ(upiu[1], 0x20);
    EXPECT_EQ(upiu[2], 0xC4);
    uint8_t tooLong[17] = {};
    EXPECT_EQ(ufs_prepare_command_upiu(upiu, 0, 0, 0, 0, tooLong, sizeof tooLong), -EINVAL);
}
