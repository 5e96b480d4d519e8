/*
 * Tests the firmware upgrade of UsbInterface against a simulated updater installed on a DEZ3
 * camera. freshCamera empties the bus, adds the camera, installs the sim::Updater and opens a link
 * to it. The updater logs each control request, and requests() turns that log into Request values
 * compared with sequences built from kIdentity, kStatus, kReset, erase, write and read. fwUpgrade
 * must check the image and the device identity, erase 64 KiB sectors with status polls and write
 * 4096-byte chunks. It reads them back when verify is set, resets when asked, and reports each
 * stage through the callback that recorder() stores in progress_. Arm closures, unplugs and
 * concurrent requests probe how each step fails and what the flash then holds.
 */
#include <quorvix/hal/common/usb_interface.h>
#include <quorvix/hal/data_stream/usb_data_transfer.h>

#include "sim/sim_data_endpoint.h"
#include "sim/sim_updater.h"
#include "support/hang_guard.h"
#include "support/log_capture.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;
using test::readyOrEnd;
using Step = sim::UpdaterStep;
using FaultKind = sim::UpdaterFaultKind;

// An image needs its size divided by 65536, rounded up, erases: 100000 bytes take 2, and 65537
// bytes take 2.
constexpr uint32_t kSector = 65536;
// 16 << 20 is 16777216 bytes, the largest image accepted; one byte more is refused as too large.
constexpr uint32_t kMaxImage = 16u << 20;
constexpr uint32_t kImageVersion = 0x00020501;  // "2.5.1"

// A firmware image: the header the driver checks, the version word the
// simulated controller runs after its reset, and a body with no 0x00 or 0xFF
// byte, so that erased or missing bytes always differ from it.
std::vector<uint8_t> makeImage(uint32_t size, uint32_t version = kImageVersion) {
    std::vector<uint8_t> image(size);
    // The seed depends only on the size, so the same size gives the same body on every run.
    uint32_t seed = size * 2654435761u + 17;
    for (uint8_t& byte : image) {
        seed = seed * 1664525u + 1013904223u;
        // 1 plus a value from 0 to 253 gives bytes from 1 to 254.
        byte = static_cast<uint8_t>(1 + (seed >> 24) % 254);
    }
    const uint8_t header[] = {0x43, 0x59, 0x1C, 0xB0};
    // Both loops stop at the image's end, so images shorter than 16 bytes still build, such as the
    // 15-byte ones refused as too small.
    for (uint32_t i = 0; i < 4 && i < size; ++i) image[i] = header[i];
    // The version goes least significant byte first into bytes 12 to 15, so kImageVersion is
    // stored as 01 05 02 00.
    for (uint32_t i = 0; i < 4 && 12 + i < size; ++i) image[12 + i] = static_cast<uint8_t>(version >> (8 * i));
    return image;
}

// One call of the progress callback: its stage and its done and total counts.
struct Progress {
    std::string stage;
    uint32_t done;
    uint32_t total;
    bool operator==(const Progress& o) const { return stage == o.stage && done == o.done && total == o.total; }
};

std::ostream& operator<<(std::ostream& out, const Progress& p) {
    return out << "(" << p.stage << ", " << p.done << ", " << p.total << ")";
}

// One control request of the updater: its setup packet, its timeout and the bytes it moved.
struct Request {
    Step step;
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    unsigned int timeout_ms;
    int result;
    bool operator==(const Request& o) const {
        return step == o.step && request_type == o.request_type && request == o.request && value == o.value &&
               index == o.index && length == o.length && timeout_ms == o.timeout_ms && result == o.result;
    }
};

std::ostream& operator<<(std::ostream& out, const Request& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%02X %02X wValue %u wIndex %u wLength %u timeout %u -> %d", r.request_type,
                  r.request, r.value, r.index, r.length, r.timeout_ms, r.result);
    return out << text;
}

// Request types 0xC0 and 0x40 are vendor requests from and to the device. Identity reads 8 bytes
// and status reads 1 byte, each within 5000 ms; the reset moves nothing and has 1000 ms.
const Request kIdentity{Step::Identity, 0xC0, 0xB0, 0, 0, 8, 5000, 8};
const Request kStatus{Step::Status, 0xC0, 0xC4, 0, 0, 1, 5000, 1};
const Request kReset{Step::Reset, 0x40, 0xE0, 0, 0, 0, 1000, 0};
// Erase names its sector in wIndex, sets wValue to 1 and moves no data.
Request erase(uint16_t sector) { return {Step::Erase, 0x40, 0xC4, 1, sector, 0, 5000, 0}; }
// wIndex carries the offset in 256-byte pages, and a full transfer returns length. The write at
// 98304 has wIndex 384.
Request write(uint32_t offset, uint16_t length) {
    return {Step::Write, 0x40, 0xC2, 0, static_cast<uint16_t>(offset / 256), length, 15000, length};
}
Request read(uint32_t offset, uint16_t length) {
    return {Step::Read, 0xC0, 0xC3, 0, static_cast<uint16_t>(offset / 256), length, 15000, length};
}

using Arm = std::function<void(sim::Updater&)>;

// skip is the number of requests of that step let through before the fault. For example, a write
// with skip 10 fails the chunk at 10 × 4096 = 0xA000.
Arm fault(Step step, FaultKind kind, int arg, int skip = 0) {
    return [=](sim::Updater& u) { u.injectFault({step, kind, arg, skip}); };
}

// The bytes the simulated flash holds before any upgrade, used to check what was left untouched.
std::vector<uint8_t> oldFlash(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = sim::oldFlashByte(offset + i);
    return bytes;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t length) {
    return {bytes.begin() + offset, bytes.begin() + offset + length};
}

int countOf(const std::vector<sim::UpdaterRequest>& log, Step step) {
    int n = 0;
    for (const sim::UpdaterRequest& r : log) n += r.step == step;
    return n;
}

class UsbFirmwareTest : public test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        freshCamera();
    }
    // The link is dropped before the base teardown runs.
    void TearDown() override {
        link_.reset();
        SimTest::TearDown();
    }

    // A camera with an updater on an empty bus, and an open link to it.
    void freshCamera() {
        // Each call starts again with a new bus, camera, updater log and link, so cases run in a
        // loop do not see each other's requests or faults.
        link_.reset();
        ASSERT_TRUE(sim::reset());
        camera_ = sim::addDevice(sim::cameraSpec(sim::Model::Dez3, "FW000001"));
        updater_ = std::make_unique<sim::Updater>(sim::installUpdater(*camera_));
        // After the reset the camera is the only device, so it is at index 0.
        link_ = std::make_shared<UsbInterface>(deviceAt(0));
        ASSERT_TRUE(link_->open());
    }

    std::vector<Request> requests() const {
        std::vector<Request> all;
        for (const sim::UpdaterRequest& r : updater_->log()) {
            all.push_back({r.step, r.request_type, r.request, r.value, r.index, r.length, r.timeout_ms, r.result});
        }
        return all;
    }
    int count(Step step) const { return countOf(updater_->log(), step); }

    UsbInterface::FwProgressCallback recorder() {
        return [this](const std::string& stage, uint32_t done, uint32_t total) {
            progress_.push_back({stage, done, total});
        };
    }

    std::shared_ptr<sim::Device> camera_;
    std::unique_ptr<sim::Updater> updater_;
    std::shared_ptr<UsbInterface> link_;
    std::vector<Progress> progress_;
};

// 100000 bytes take 2 sectors. Each erase is followed by two status polls, because
// setErasePolls(1) keeps the erase busy at its first poll. Then come 25 writes and 25 reads: 24 of
// 4096 bytes, and a last one at 98304 of 1792 bytes. The reset comes last.
TEST_F(UsbFirmwareTest, UpgradeOfTheWorkedExample) {
    const uint32_t size = 100000;
    const std::vector<uint8_t> image = makeImage(size);
    updater_->setErasePolls(1);  // each erase is still busy at its first poll
    LogCapture log;
    ASSERT_TRUE(link_->fwUpgrade(image, true, true, recorder()));
    const std::string text = log.stop();

    std::vector<Request> expected = {kIdentity};
    for (uint16_t sector = 0; sector < 2; ++sector) {
        expected.push_back(erase(sector));
        expected.push_back(kStatus);
        expected.push_back(kStatus);
    }
    for (uint32_t offset = 0; offset < size; offset += 4096) expected.push_back(write(offset, 4096));
    // The last chunk carries 100000 − 98304 = 1696 bytes, rounded up to 7 pages of 256, which is
    // 1792.
    expected.back() = write(98304, 1792);
    for (uint32_t offset = 0; offset < size; offset += 4096) expected.push_back(read(offset, 4096));
    expected.back() = read(98304, 1792);
    expected.push_back(kReset);
    EXPECT_EQ(requests(), expected);

    // The last chunk: 1696 bytes of the image, then 0xFF up to the page.
    const std::vector<sim::UpdaterRequest> log_entries = updater_->log();
    std::vector<uint8_t> last = slice(image, 98304, 1696);
    last.resize(1792, 0xFF);
    // Entry 31 is the last write: the identity request is at 0, the six erase and poll requests at
    // 1 to 6, and the writes at 7 to 31.
    EXPECT_EQ(log_entries[31].data, last);

    // Erase reports 0, 1 and 2 of 2 sectors. Write and verify report after each chunk, and their
    // last report gives the full size rather than a multiple of 4096.
    std::vector<Progress> expected_progress = {{"erase", 0, 2}, {"erase", 1, 2}, {"erase", 2, 2}};
    for (const char* stage : {"write", "verify"}) {
        for (uint32_t done = 4096; done < size; done += 4096) expected_progress.push_back({stage, done, size});
        expected_progress.push_back({stage, size, size});
    }
    EXPECT_EQ(progress_, expected_progress);

    EXPECT_EQ(updater_->flash(0, size), image);
    // The rest of the two erased sectors stays 0xFF, and the third sector keeps its old bytes.
    EXPECT_EQ(updater_->flash(size, 2 * kSector - size), std::vector<uint8_t>(2 * kSector - size, 0xFF));
    EXPECT_EQ(updater_->flash(2 * kSector, kSector), oldFlash(2 * kSector, kSector));

    EXPECT_TRUE(contains(text, "fwUpgrade: 100000 bytes, 2 sectors"));
    EXPECT_TRUE(contains(text, "fwUpgrade: resetting device..."));
    EXPECT_TRUE(contains(text, "fwUpgrade: complete"));

    // The reset closed the link; the camera is back as a new device running the new firmware.
    EXPECT_FALSE(link_->isOpen());
    EXPECT_EQ(updater_->resets(), 1);
    ASSERT_TRUE(camera_->attached());
    UsbInterface again(deviceAt(0));
    ASSERT_TRUE(again.open());
    // This is the version word makeImage put into the new image.
    EXPECT_EQ(again.fwGetVersion(), "2.5.1");
}

TEST_F(UsbFirmwareTest, SectorsAndChunksAtTheBoundaries) {
    struct Case {
        uint32_t size;
        int sectors;
        int chunks;
        uint16_t last_index;
        uint16_t last_length;
    };
    // Each case upgrades without verify or reset. 16 bytes take one sector and one write padded to
    // a 256-byte page. 65536 bytes take one sector and 16 chunks, the last at page 61440 / 256 =
    // 240. For 65537 bytes, the single extra byte needs a second sector and a 17th chunk of one
    // page, at page 256.
    const Case cases[] = {
        {16, 1, 1, 0, 256},
        {65536, 1, 16, 240, 4096},
        {65537, 2, 17, 256, 256},
        {kMaxImage, 256, 4096, 0xFFF0, 4096},  // the last page index the requests can carry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        freshCamera();
        const std::vector<uint8_t> image = makeImage(c.size);
        progress_.clear();
        LogCapture quiet;
        ASSERT_TRUE(link_->fwUpgrade(image, false, false, recorder()));
        quiet.stop();
        const std::vector<sim::UpdaterRequest> log = updater_->log();
        EXPECT_EQ(countOf(log, Step::Erase), c.sectors);
        EXPECT_EQ(countOf(log, Step::Write), c.chunks);
        EXPECT_EQ(log.back().step, Step::Write);
        EXPECT_EQ(log.back().index, c.last_index);
        EXPECT_EQ(log.back().length, c.last_length);
        // Without verify nothing is read back; without reset the device stays open.
        EXPECT_EQ(countOf(log, Step::Read), 0);
        EXPECT_EQ(countOf(log, Step::Reset), 0);
        EXPECT_EQ(progress_.back(), (Progress{"write", c.size, c.size}));
        EXPECT_TRUE(link_->isConnected());
        EXPECT_TRUE(updater_->flash(0, c.size) == image);
    }
}

// The cases show the order of the checks: size first, so a 15-byte image with bad magic is too
// small. Bytes 0 and 1 come next, so bad magic plus a bad type reports the magic, and byte 3 comes
// last. lastFwError gets the text that ends the log line, and no request or progress report is
// made.
TEST_F(UsbFirmwareTest, ImagesRefusedBeforeTheDeviceIsTouched) {
    // The image is taken by value, so each case changes its own copy.
    auto with = [](std::vector<uint8_t> image, std::size_t at, uint8_t byte) {
        image[at] = byte;
        return image;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "Image too small"},
        {"15 bytes", makeImage(15), "Image too small"},
        {"15 bytes, bad magic too", with(makeImage(15), 0, 0x00), "Image too small"},
        {"one byte past 16 MiB", makeImage(kMaxImage + 1), "Image too large"},
        {"C then X", with(makeImage(64), 1, 'X'), "Bad magic (expected 'CY')"},
        {"Y then C", with(with(makeImage(64), 0, 'Y'), 1, 'C'), "Bad magic (expected 'CY')"},
        {"bad magic and type", with(with(makeImage(64), 0, 'c'), 3, 0xB1), "Bad magic (expected 'CY')"},
        {"type 0xB1", with(makeImage(64), 3, 0xB1), "Unexpected image type (expected 0xB0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(link_->fwUpgrade(c.image, true, true, recorder()));
        EXPECT_TRUE(contains(log.stop(), std::string("fwUpgrade: image validation failed: ") + c.error));
        EXPECT_EQ(link_->lastFwError, c.error);
    }
    EXPECT_TRUE(updater_->log().empty());
    EXPECT_TRUE(progress_.empty());

    // Byte 2 is not examined.
    for (uint8_t byte : {0x00, 0xFF}) EXPECT_TRUE(link_->fwValidateImage(with(makeImage(16), 2, byte)));

    // The steps that take an image refuse one the requests cannot address as well.
    const std::vector<uint8_t> huge = makeImage(kMaxImage + 1);
    LogCapture log;
    // The write and verify steps, called on their own, also refuse an image one byte over the
    // limit. Erase refuses more sectors than the limit holds, and again nothing reaches the
    // device.
    EXPECT_FALSE(link_->fwWriteFlash(huge, nullptr));
    EXPECT_EQ(link_->lastFwError, "Image too large");
    EXPECT_FALSE(link_->fwVerifyFlash(huge, nullptr));
    // Sector 65536 would be erased as sector 0.
    EXPECT_FALSE(link_->fwEraseSectors(65537, recorder()));
    EXPECT_EQ(link_->lastFwError, "Image too large");
    const std::string& text = log.stop();
    EXPECT_TRUE(contains(text, "fwVerifyFlash: Image too large"));
    EXPECT_TRUE(contains(text, "fwEraseSectors: Image too large"));
    EXPECT_TRUE(updater_->log().empty());
    EXPECT_TRUE(progress_.empty());
}

// A directory made with mkdtemp under the gtest temporary directory; its path stays empty if
// mkdtemp fails. When the object goes out of scope, the files made through it are removed, and
// then the directory itself.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "qvx_fw_XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        for (const std::string& file : files_) std::remove(file.c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        files_.push_back(file);
        return file;
    }
    // Truncating an empty file to size gives a file of that length without writing any of its
    // bytes.
    std::string sparse(const std::string& name, off_t size) {
        const std::string file = this->file(name, {});
        EXPECT_EQ(truncate(file.c_str(), size), 0);
        return file;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

TEST_F(UsbFirmwareTest, ImageFiles) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::vector<uint8_t> image = makeImage(10000);
    LogCapture quiet;
    // A good file is flashed with verify and no reset. The log is then cleared, so the emptiness
    // check at the end covers only the failing cases.
    ASSERT_TRUE(link_->fwUpgrade(dir.file("good.img", image), true, false, nullptr));
    quiet.stop();
    EXPECT_EQ(updater_->flash(0, 10000), image);
    updater_->clearLog();

    const std::string missing = dir.path() + "/missing.img";
    struct Case {
        std::string path;
        std::string error;
        std::string line;
    };
    // A path that names a directory is reported as a read error, not as a file that cannot be
    // opened.
    const Case cases[] = {
        {missing, "Cannot open file: " + missing, "fwUpgrade: Cannot open file: " + missing},
        {dir.path(), "Read error: " + dir.path(), "fwUpgrade: Read error: " + dir.path()},
        {dir.file("empty.img", {}), "Image too small", "fwUpgrade: image validation failed: Image too small"},
        // Refused from its size alone, before 16 MiB are read.
        {dir.sparse("huge.img", off_t(kMaxImage) + 1), "Image too large",
         "fwUpgrade: image validation failed: Image too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EXPECT_FALSE(link_->fwUpgrade(c.path, true, true, nullptr));
        EXPECT_TRUE(contains(log.stop(), c.line));
        EXPECT_EQ(link_->lastFwError, c.error);
    }
    EXPECT_TRUE(updater_->log().empty());
}

TEST_F(UsbFirmwareTest, EveryFailureReportsItsTextAndLeavesWhatWasWritten) {
    // Three sectors, 35 chunks; the last chunk holds 736 bytes (768 with padding).
    const uint32_t size = 140000;
    // 3 × 65536 = 196608 bytes are erased by a full run; past that point the flash keeps its old
    // bytes in every case.
    const uint32_t erased_end = 3 * kSector;
    const std::vector<uint8_t> image = makeImage(size);
    auto flashIsOld = [&](uint32_t from, uint32_t to) {
        return updater_->flash(from, to - from) == oldFlash(from, to - from);
    };
    auto flashIsErased = [&](uint32_t from, uint32_t to) {
        return updater_->flash(from, to - from) == std::vector<uint8_t>(to - from, 0xFF);
    };
    auto flashHoldsImage = [&](uint32_t to) { return updater_->flash(0, to) == slice(image, 0, to); };

    struct Case {
        const char* name;
        Arm arm;
        std::string error;
        std::string line;
        std::function<void()> check;  // what the flash holds afterwards
    };
    // The three identity cases fail before anything is erased. The last read-back starts at 34 ×
    // 4096 = 0x22000 and returns only 171 bytes, so the first missing byte is 0x22000 + 171 =
    // 0x220AB. corruptRead(4100) is reported as byte 0x1004. A first chunk accepted only in part
    // is still reported at offset 0.
    const Case cases[] = {
        {"identity request fails", fault(Step::Identity, FaultKind::Error, LIBUSB_ERROR_PIPE),
         "ID check control transfer failed", "fwCheckIdentity: ID check control transfer failed",
         [&] { EXPECT_TRUE(flashIsOld(0, erased_end)); }},
        {"another identity", [](sim::Updater& u) { u.setIdentity({'D', 'D', 'V', 'R', 'U', 'P', 'X', 0}); },
         "Unexpected device identity: DDVRUPX", "fwCheckIdentity: Unexpected device identity: DDVRUPX",
         [&] { EXPECT_TRUE(flashIsOld(0, erased_end)); }},
        {"identity without its NUL", [](sim::Updater& u) { u.setIdentity({'D', 'D', 'V', 'R', 'U', 'P', 'D', 'X'}); },
         "Unexpected device identity: DDVRUPDX", "fwCheckIdentity: Unexpected device identity: DDVRUPDX",
         [&] { EXPECT_TRUE(flashIsOld(0, erased_end)); }},
        {"identity cut short", fault(Step::Identity, FaultKind::Short, 3),
         "Unexpected device identity: DDV", "fwCheckIdentity: Unexpected device identity: DDV",
         [&] { EXPECT_TRUE(flashIsOld(0, erased_end)); }},
        {"erase of sector 1 fails", fault(Step::Erase, FaultKind::Error, LIBUSB_ERROR_IO, 1),
         "Erase command failed for sector 1", "fwEraseSectors: Erase command failed for sector 1",
         [&] {
             // Sector 0 was erased before the erase of sector 1 failed.
             EXPECT_TRUE(flashIsErased(0, kSector));
             EXPECT_TRUE(flashIsOld(kSector, erased_end));
         }},
        {"status poll after sector 1 fails",
         fault(Step::Status, FaultKind::Error, LIBUSB_ERROR_TIMEOUT, 1),
         "WIP poll transfer failed", "fwEraseSectors: WIP poll transfer failed (sector 1)",
         [&] {
             // The first poll passed, and sector 1 was erased before its own poll failed, so two
             // sectors are blank.
             EXPECT_TRUE(flashIsErased(0, 2 * kSector));
             EXPECT_TRUE(flashIsOld(2 * kSector, erased_end));
         }},
        {"write of chunk 10 fails", fault(Step::Write, FaultKind::Error, LIBUSB_ERROR_PIPE, 10),
         "Write failed at offset 0xA000", "fwWriteFlash: Write failed at offset 0xA000",
         [&] {
             // Chunks 0 to 9 hold the image and chunk 10 itself is not checked. From 0xB000 the
             // flash is still erased.
             EXPECT_TRUE(flashHoldsImage(0xA000));
             EXPECT_TRUE(flashIsErased(0xB000, erased_end));
             EXPECT_TRUE(flashIsOld(erased_end, erased_end + kSector));
         }},
        {"first chunk taken in part", fault(Step::Write, FaultKind::Short, 1024),
         "Write failed at offset 0x0000", "fwWriteFlash: Write failed at offset 0x0000",
         [&] { EXPECT_TRUE(flashIsErased(0x1000, erased_end)); }},
        {"read-back of chunk 2 fails", fault(Step::Read, FaultKind::Error, LIBUSB_ERROR_IO, 2),
         "Verify read failed at offset 0x2000", "fwVerifyFlash: Verify read failed at offset 0x2000",
         [&] { EXPECT_TRUE(flashHoldsImage(size)); }},
        {"read-back differs at 4100", [](sim::Updater& u) { u.corruptRead(4100); }, "Verify FAILED at byte 0x1004",
         "fwVerifyFlash: Verify FAILED at byte 0x1004", [&] { EXPECT_TRUE(flashHoldsImage(size)); }},
        {"last chunk read back short", fault(Step::Read, FaultKind::Short, 171, 34),
         "Verify FAILED at byte 0x220AB", "fwVerifyFlash: Verify FAILED at byte 0x220AB",
         [&] { EXPECT_TRUE(flashHoldsImage(size)); }},
        {"chunk 3 silently dropped", fault(Step::Write, FaultKind::Ignore, 0, 3),
         "Verify FAILED at byte 0x3000", "fwVerifyFlash: Verify FAILED at byte 0x3000",
         [&] {
             // Chunk 3 was never programmed, so verify finds its first byte still erased.
             EXPECT_TRUE(flashHoldsImage(0x3000));
             EXPECT_TRUE(flashIsErased(0x3000, 0x4000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCamera();
        c.arm(*updater_);
        LogCapture log;
        EXPECT_FALSE(link_->fwUpgrade(image, true, true, nullptr));
        EXPECT_TRUE(contains(log.stop(), c.line));
        EXPECT_EQ(link_->lastFwError, c.error);
        c.check();
        // Nothing retried, nothing reset; the link stays open and its mutex free.
        EXPECT_EQ(count(Step::Identity), 1);
        EXPECT_EQ(count(Step::Reset), 0);
        EXPECT_TRUE(link_->isOpen());
        updater_->clearFaults();
        // Two cases changed the identity; with faults cleared, this identity makes fwCheckIdentity
        // pass again.
        updater_->setIdentity({'D', 'D', 'V', 'R', 'U', 'P', 'D', 0});
        EXPECT_TRUE(link_->fwCheckIdentity());
        // lastFwError is never cleared.
        EXPECT_EQ(link_->lastFwError, c.error);
    }
}

TEST_F(UsbFirmwareTest, StatusPolls) {
    struct Case {
        const char* name;
        Arm arm;
        uint32_t limit_ms;
        bool done;
        int polls;  // status requests sent; 0: not counted
    };
    // Only bit 0 of the status byte counts as busy, so 0xFE is done. Each busy answer costs one
    // more poll, and an answer that moves no byte counts as busy. A device stuck busy fails with
    // "WIP poll timeout" only once the limit has passed, and a limit of 0 still sends one poll.
    const Case cases[] = {
        {"idle at once", [](sim::Updater&) {}, 100, true, 1},
        {"0xFE is done", [](sim::Updater& u) { u.setStatusBits(0xFE); }, 100, true, 1},
        {"0x01 keeps polling", [](sim::Updater& u) { u.setBusyPolls(2); }, 1000, true, 3},
        {"no byte moved reads busy", fault(Step::Status, FaultKind::Short, 0), 1000,
         true, 2},
        {"stuck busy", [](sim::Updater& u) { u.setBusyPolls(-1); }, 100, false, 0},
        {"stuck busy, no time at all", [](sim::Updater& u) { u.setBusyPolls(-1); }, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCamera();
        c.arm(*updater_);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link_->fwPollWipDone(c.limit_ms), c.done);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // When stuck busy with a 100 ms limit, the number of polls depends on timing and is not
        // checked.
        if (c.polls > 0) {
            EXPECT_EQ(count(Step::Status), c.polls);
        }
        if (!c.done) {
            EXPECT_EQ(link_->lastFwError, "WIP poll timeout");
            EXPECT_GE(elapsed, std::chrono::milliseconds(c.limit_ms));
        }
    }
}

TEST_F(UsbFirmwareTest, UnplugMidUpgrade) {
    // 3 × 4096 + 100 bytes take one sector and four chunks, so the write with skip 2 is at 0x2000
    // and the read with skip 3 is at 0x3000.
    const std::vector<uint8_t> image = makeImage(3 * 4096 + 100);
    UsbInterface::FwProgressCallback progress;
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::string error;
    };
    const Case cases[] = {
        {"at the identity", [&] { updater_->injectFault({Step::Identity, FaultKind::Unplug}); },
         "ID check control transfer failed"},
        {"at an erase", [&] { updater_->injectFault({Step::Erase, FaultKind::Unplug}); },
         "Erase command failed for sector 0"},
        {"at a status poll", [&] { updater_->injectFault({Step::Status, FaultKind::Unplug}); },
         "WIP poll transfer failed"},
        {"at a write", [&] { updater_->injectFault({Step::Write, FaultKind::Unplug, 0, 2}); },
         "Write failed at offset 0x2000"},
        {"at a read", [&] { updater_->injectFault({Step::Read, FaultKind::Unplug, 0, 3}); },
         "Verify read failed at offset 0x3000"},
        {"pulled out between writes",
         [&] {
             // Unplugs right after the first chunk is reported written, so the next write, at
             // 0x1000, fails.
             progress = [this](const std::string& stage, uint32_t done, uint32_t) {
                 if (stage == "write" && done == 4096) camera_->unplug();
             };
         },
         "Write failed at offset 0x1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCamera();
        progress = nullptr;
        c.arm();
        LogCapture log;
        EXPECT_FALSE(link_->fwUpgrade(image, true, true, progress));
        log.stop();
        // Whichever step the unplug hits, the link is no longer connected afterwards and a later
        // identity check fails.
        EXPECT_EQ(link_->lastFwError, c.error);
        EXPECT_FALSE(link_->isConnected());
        LogCapture quiet;
        EXPECT_FALSE(link_->fwCheckIdentity());
        quiet.stop();
        EXPECT_EQ(link_->lastFwError, "ID check control transfer failed");
    }
}

TEST_F(UsbFirmwareTest, FrameExchangesWaitForTheUpgradeVendorRequestsDoNot) {
    const std::vector<uint8_t> image = makeImage(2 * 4096);
    std::future<bool> frame_read;
    std::future<std::string> version;
    // Outlives the callback: a vendor read that waits for the upgrade then
    // fails the test when the upgrade ends, instead of deadlocking it.
    std::future<bool> vendor_read;
    bool frames_held_off = false;
    bool vendor_read_done = false;
    // Runs at the first erase report, while the upgrade is under way. The vendor control read must
    // finish within 5 s, so control transfers go through during an upgrade. After a further 100 ms
    // still no frame has reached the camera, so the frame read and fwGetVersion wait for the
    // upgrade to end.
    auto progress = [&](const std::string& stage, uint32_t done, uint32_t) {
        if (stage != "erase" || done != 0) return;
        frame_read = std::async(std::launch::async, [&] {
            uint32_t value = 0;
            return link_->readRegister(0x0014, value) && value == 0xA0401806;
        });
        version = std::async(std::launch::async, [&] { return link_->fwGetVersion(); });
        vendor_read = std::async(std::launch::async, [&] {
            uint32_t value = 0;
            return link_->readRegisterWithControlTransfer(0x0014, value) && value == 0xA0401806;
        });
        vendor_read_done = vendor_read.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                           vendor_read.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        frames_held_off = camera_->frameLog().empty();
    };
    LogCapture quiet;
    ASSERT_TRUE(link_->fwUpgrade(image, true, false, progress));
    quiet.stop();
    EXPECT_TRUE(vendor_read_done);
    EXPECT_TRUE(frames_held_off);
    ASSERT_TRUE(frame_read.valid() && version.valid());
    readyOrEnd(frame_read, std::chrono::seconds(30), "a frame exchange after the upgrade");
    readyOrEnd(version, std::chrono::seconds(30), "a version request after the upgrade");
    EXPECT_TRUE(frame_read.get());
    EXPECT_EQ(version.get(), "1.2.3");
    // There are two frames: the register read and the version request, both sent after the
    // upgrade. The version is still "1.2.3" because no reset ran the new image.
    EXPECT_EQ(camera_->frameLog().size(), 2u);
}

// The reset step closes the link under a running stream: the stream ends, and
// nothing is left in flight on the closed handle.
TEST_F(UsbFirmwareTest, UpgradeWithResetWhileStreaming) {
    const std::vector<uint8_t> image = makeImage(2 * 4096);
    updater_->setReenumerationDelayMs(50);
    sim::DataEndpoint data(camera_->id());
    auto generator = data.startGenerator(sim::counterSource(), 0);
    std::atomic<uint64_t> delivered{0};
    UsbDataTransfer source(link_, 16384, 4, EP_DATA_IN_0);
    source.setNewBufferCallback([&](DataTransfer::BufferPtr buffer) { delivered += buffer->size(); });
    source.start();
    // Waits up to about 2 s for the stream to deliver its first bytes before the upgrade starts.
    for (int i = 0; i < 2000 && delivered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(delivered.load(), 0u);
    LogCapture log;
    // The upgrade and stopping the stream each run on another thread with a 20 s bound, so a hang
    // fails the test instead of blocking it.
    auto upgrade = std::async(std::launch::async, [&] { return link_->fwUpgrade(image, true, true, nullptr); });
    ASSERT_EQ(upgrade.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(upgrade.get());
    auto stopped = std::async(std::launch::async, [&] { source.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    log.stop();
    generator->stop();
    EXPECT_FALSE(link_->isOpen());
    EXPECT_EQ(updater_->resets(), 1);
    EXPECT_EQ(sim::counters().transfers_in_flight, 0);
}

TEST_F(UsbFirmwareTest, IdentityCheckAndResetOnTheirOwn) {
    EXPECT_TRUE(link_->fwCheckIdentity());
    EXPECT_EQ(requests(), std::vector<Request>{kIdentity});

    // The device drops off and comes back later as a new device; the flash
    // holds no image, so it runs the firmware it had.
    updater_->setReenumerationDelayMs(150);
    // The link still reports open but no longer connected. The device has dropped off, and bus
    // index 0 stays empty until it comes back.
    link_->fwReset();
    EXPECT_EQ(requests().back(), kReset);
    EXPECT_TRUE(link_->isOpen());
    EXPECT_FALSE(link_->isConnected());
    EXPECT_FALSE(camera_->attached());
    EXPECT_FALSE(deviceAt(0));
    // Waits up to 2 s for the 150 ms re-enumeration delay.
    for (int i = 0; i < 200 && !camera_->attached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(camera_->attached());
    link_ = std::make_shared<UsbInterface>(deviceAt(0));
    ASSERT_TRUE(link_->open());
    EXPECT_EQ(link_->fwGetVersion(), "1.2.3");
}

TEST_F(UsbFirmwareTest, RequestsFailWithoutAnOpenDevice) {
    CameraDescription description;
    description.serial = "FW000001";
    UsbInterface without_device(description);
    link_->close();
    const std::vector<uint8_t> image = makeImage(4096);
    // Two links are tried: one built from a description alone, and one that was closed. Each fails
    // every step with that step's first error text, and no request reaches the updater.
    // fwPollWipDone(0) reports a failed transfer, not a timeout.
    for (UsbInterface* link : {&without_device, link_.get()}) {
        LogCapture quiet;
        EXPECT_FALSE(link->fwUpgrade(image, true, true, nullptr));
        EXPECT_EQ(link->lastFwError, "ID check control transfer failed");
        EXPECT_FALSE(link->fwCheckIdentity());
        EXPECT_FALSE(link->fwEraseSectors(1, nullptr));
        EXPECT_EQ(link->lastFwError, "Erase command failed for sector 0");
        EXPECT_FALSE(link->fwPollWipDone(0));
        EXPECT_EQ(link->lastFwError, "WIP poll transfer failed");
        EXPECT_FALSE(link->fwWriteFlash(image, nullptr));
        EXPECT_EQ(link->lastFwError, "Write failed at offset 0x0000");
        EXPECT_FALSE(link->fwVerifyFlash(image, nullptr));
        EXPECT_EQ(link->lastFwError, "Verify read failed at offset 0x0000");
        link->fwReset();
    }
    EXPECT_TRUE(updater_->log().empty());
}

// The simulated flash refuses to pass for a real one when bytes are programmed
// that were never erased, which an upgrade skipping its erase would do.
TEST_F(UsbFirmwareTest, SimulatedFlashFlagsProgrammingWithoutErase) {
    // The flash still holds its old bytes, so writing without an erase must be flagged, once for
    // the whole 4096-byte image.
    ASSERT_TRUE(link_->fwWriteFlash(makeImage(4096), nullptr));
    const std::vector<std::string> violations = sim::violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_TRUE(contains(violations[0], "not erased"));
    sim::clearViolations();
}

}  // namespace
}  // namespace quorvix
