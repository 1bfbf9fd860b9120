// Payload inflation with real zstd frames made by the host library: the workspace, the one
// decoding call into the placement's pages and every way a payload can be bad.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/host/arch_double.h"
#include "arch/host/payload_double.h"
#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/inflate.h"
#include "core/memory_map.h"
#include "core/placement.h"
#include "firmware/fake_firmware.h"
#include "stub_test.h"
#include "zstd.h"

namespace {

// Bit 28 of the Arm cache type register. SetUp hands it to arch_double::reset, so each test here
// starts with this register value.
constexpr uint64_t CTR_IDC = 1ull << 28;

// Kernel-like content: text that compresses, a stretch of noise, then a zero tail.
std::vector<uint8_t> make_content(size_t size) {
    // The vector starts zeroed and the loop below writes only the first three quarters, so the
    // zero tail needs no code of its own. For 1 MiB of content the last 256 KiB stay zero.
    std::vector<uint8_t> content(size, 0);
    uint32_t state = 0x12345678;
    for (size_t i = 0; i < size * 3 / 4; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and with the fixed seed the noise is the same on
        // each run, so a failure can be reproduced.
        state = state * 1103515245 + 12345;
        // Of each 448 bytes the first 64 are noise and the other 384 repeat the 12-byte text. The
        // noise comes from the top byte of the state, because the low bits of such a generator
        // repeat after short periods.
        content[i] = (i / 64) % 7 == 0 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>("zimg kernel "[i % 12]);
    }
    return content;
}

// One frame as the builder writes it: checksum on, no content size.
std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& content) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // EXPECT is used here because the ASSERT macros return from a void function, and this one
    // returns a vector.
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
    // The frame header then carries no content length, which leaves the size word behind the frame
    // to tell how large the image is.
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3)));
    // ZSTD_compressBound gives the worst case for one pass, so the compression cannot fail for
    // lack of room, even on noisy content. The buffer is cut to the real length afterwards.
    std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
    const size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

void append_size_word(std::vector<uint8_t>& payload, uint32_t size) {
    // Lowest byte first, whatever the byte order of the host: a size of 0x00300000 is appended as
    // 00 00 30 00.
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(size >> (8 * i)));
}

// Fixture for the tests that take a payload through workspace allocation, placement and decoding.
// A test calls use_payload, then inflate, and ends with expect_clean, which gives the destination
// back and looks for leaks.
class InflateTest : public StubTest {
protected:
    static constexpr uint64_t MEMORY = 0x40000000;

    void SetUp() override {
        StubTest::SetUp();
        // Both workspace variables are globals that outlive a test. Without the reset, a test
        // could start with the pointer or the request flag that the test before it left behind.
        zimg::inflation_workspace = nullptr;
        zimg::inflation_workspace_allocated = 0;
        zimg::arch_double::reset(CTR_IDC, 0);
        // The memory has to be backed by real bytes, because inflate fills the destination through
        // its address and the decoder writes there too.
        fw.add_backed_memory(MEMORY, 0x1000);  // 16 MiB
    }

    // Sets the payload (frame bytes followed by the size word) for the stub to find.
    void use_payload(std::vector<uint8_t> bytes, uint32_t code_size = 0x10000) {
        // The stub receives raw pointers into this member, so the bytes must stay in place until
        // the inflation is over. A local vector would be gone when this method returns.
        payload = std::move(bytes);
        zimg::set_payload_for_test(payload.data(), payload.data() + payload.size(), code_size);
    }

    // Runs the entry's part of the road: workspace, placement at the first slot, inflation.
    EFI_STATUS inflate(uint64_t* destination, uint64_t* size, uint8_t fill = 0xA5) {
        // The size is an output of the workspace step: it comes from the size word at the end of
        // the payload, and the placement below needs it.
        EXPECT_EQ(zimg::allocate_inflation_workspace(size), EFI_SUCCESS);
        // The address is noted now because inflate_payload gives the workspace back, and
        // workspace_releases needs it afterwards to recognise that release.
        workspace = reinterpret_cast<uint64_t>(zimg::inflation_workspace);
        EXPECT_EQ(zimg::allocate_pages_at_random_slot(*size, 0x10000, destination, 0, EfiLoaderCode, 0,
                                                      0xFFFFFFFFFFFF),
                  EFI_SUCCESS);
        // Fills the whole allocation, rounded up to 64 KiB, with a known byte. What the decoder
        // did not write can then be told from what it did, even where the content is zero.
        std::memset(reinterpret_cast<void*>(*destination), fill, zimg::align_up(*size, 0x10000));
        return zimg::inflate_payload(*destination, *size);
    }

    // Counts releases that start at the workspace and cover its 32 pages, which is 95,960 bytes
    // rounded up to 128 KiB. Trimming the over-allocation also calls FreePages, but with at most
    // 15 pages, so those calls are not counted.
    unsigned workspace_releases() const {
        unsigned n = 0;
        for (const auto& c : fw.page_calls())
            if (!c.allocate && c.address == workspace && c.pages == 32) ++n;
        return n;
    }

    // The destination belongs to the caller after success and after failure alike, so it is freed
    // here first. Anything the report still lists, such as an unreleased workspace, was leaked by
    // the code under test.
    void expect_clean(uint64_t destination, uint64_t size) {
        zimg::free_pages_rounded(size, destination);
        EXPECT_EQ(fw.leak_report(), "");
    }

    std::vector<uint8_t> payload;
    uint64_t workspace = 0;
};

TEST_F(InflateTest, ContextFitsTheWorkspace) {
    // Printed as well as compared, so the test log shows how much room is left when the zstd
    // library or its configuration changes.
    std::printf("zstd decompression context: %zu bytes, inflation workspace %llu bytes\n", ZSTD_estimateDCtxSize(),
                static_cast<unsigned long long>(zimg::INFLATION_WORKSPACE_SIZE));
    EXPECT_LE(ZSTD_estimateDCtxSize(), zimg::INFLATION_WORKSPACE_SIZE);
}

TEST_F(InflateTest, InflatesExactlyTheContentAndReleasesTheWorkspaceFirst) {
    // 3 MiB, of which the last 768 KiB are zeros.
    const std::vector<uint8_t> content = make_content(3 << 20);
    std::vector<uint8_t> bytes = compress_frame(content);
    // The size word directly behind the frame, at an odd offset when the frame length is odd.
    append_size_word(bytes, static_cast<uint32_t>(content.size()));
    use_payload(std::move(bytes));

    // Cache operations seen at each release; the workspace's is the last one.
    std::vector<size_t> operations_at_release;
    // Hooks the first four releases, since trims may come before the one that matters. Each hook
    // runs just before its release and stores how many cache operations have been recorded by
    // then.
    for (unsigned nth = 1; nth <= 4; ++nth)
        fw.before("FreePages", nth, [&] { operations_at_release.push_back(zimg::arch_double::operations().size()); });

    uint64_t destination = 0, size = 0;
    ASSERT_EQ(inflate(&destination, &size), EFI_SUCCESS);
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(destination), content.data(), content.size()), 0);
    // A second release of the same pages would hand back memory that may already belong to someone
    // else.
    EXPECT_EQ(workspace_releases(), 1u);
    // The workspace went back before any cache maintenance.
    ASSERT_FALSE(operations_at_release.empty());
    // This has to be checked before expect_clean, whose own FreePages call could add another entry
    // and would then be the last one.
    EXPECT_EQ(operations_at_release.back(), 0u);
    // Proves that cache maintenance did take place, so the zero above shows an order and not
    // merely an empty log.
    EXPECT_FALSE(zimg::arch_double::operations().empty());
    EXPECT_EQ(fw.console_lines(), "");
    expect_clean(destination, size);
}

TEST_F(InflateTest, WorkspaceIsPageAlignedBelowTheCap) {
    // The smallest payload: no frame at all, just a size word of 0.
    use_payload({0, 0, 0, 0});
    // A start value other than 0 shows that the size was really written.
    uint64_t size = 0x1234;
    ASSERT_EQ(zimg::allocate_inflation_workspace(&size), EFI_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(zimg::inflation_workspace_allocated, 1);
    const uint64_t address = reinterpret_cast<uint64_t>(zimg::inflation_workspace);
    // The alignment is 64 KiB, stricter than the 4 KiB page of the firmware.
    EXPECT_EQ(address % 0x10000, 0u);
    EXPECT_TRUE(fw.pages_allocated(address, 32));
    EXPECT_EQ(fw.page_calls()[0].memory_type, EfiLoaderData);
    // For an allocation, the recorded address is the limit that was asked for: the last byte below
    // 2^48.
    EXPECT_EQ(fw.page_calls()[0].address, 0xFFFFFFFFFFFFu);
    zimg::release_inflation_workspace();
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(InflateTest, WorkspaceRefusedLeavesSizeAndPointerAlone) {
    use_payload({0, 0, 0, 0});
    // Refuses the first page allocation, which is the one for the workspace.
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    uint64_t size = 0x1234;
    EXPECT_EQ(zimg::allocate_inflation_workspace(&size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(size, 0x1234u);
    EXPECT_EQ(zimg::inflation_workspace, nullptr);
    // The flag records that the workspace was requested, not that it was obtained, so it is 1
    // while the pointer is null. Code that reads the flag has to look at the pointer too.
    EXPECT_EQ(zimg::inflation_workspace_allocated, 1);
    // Nothing to release: no page at address 0 is given back.
    zimg::release_inflation_workspace();
    EXPECT_EQ(fw.calls("FreePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

// One way to spoil a payload, with the zstd error number that should appear in the console
// message.
struct bad_payload {
    const char* name;
    int expected_code;      // 0: either data corruption (20) or a checksum mismatch (22)
    // Called before the size word is appended, so a case can change the frame, the size word or
    // both. It is a plain function pointer, so the lambdas in the table cannot capture anything.
    void (*damage)(std::vector<uint8_t>& frame, uint32_t& size_word);
};

// GoogleTest finds this by argument lookup and prints the case name, where it would otherwise dump
// the bytes of the struct.
void PrintTo(const bad_payload& c, std::ostream* os) { *os << c.name; }

class BadPayloadTest : public InflateTest, public ::testing::WithParamInterface<bad_payload> {};

TEST_P(BadPayloadTest, FailsWithTheDecodersCode) {
    const std::vector<uint8_t> content = make_content(1 << 20);
    std::vector<uint8_t> frame = compress_frame(content);
    uint32_t size_word = static_cast<uint32_t>(content.size());
    // The damage must come before append_size_word. Offsets counted from the end, such as f.size()
    // - 2, would otherwise hit the size word and not the checksum.
    GetParam().damage(frame, size_word);
    append_size_word(frame, size_word);
    use_payload(std::move(frame));

    uint64_t destination = 0, size = 0;
    EXPECT_EQ(inflate(&destination, &size), EFI_LOAD_ERROR);
    const std::string console = fw.console_lines();
    const std::string prefix = "EFI stub: ERROR: ZSTD-decompression failed with status ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is an ASSERT because the number is cut out behind the prefix next, and std::stoi throws
    // when it finds no digits.
    ASSERT_EQ(console.rfind(prefix, 0), 0u) << console;
    const int code = std::stoi(console.substr(prefix.size()));
    if (GetParam().expected_code != 0) {
        // Compares the complete console text, so a second message or a missing newline fails as
        // well.
        EXPECT_EQ(console, prefix + std::to_string(GetParam().expected_code) + "\n");
    } else {
        // Which code appears depends on what the flipped bit hits. Broken block structure is
        // noticed during decoding, while a wrong but decodable byte is noticed only by the
        // checksum at the end.
        EXPECT_TRUE(code == 20 || code == 22) << code;
    }
    // The failure path has to give the workspace back exactly once, just like the successful one.
    EXPECT_EQ(workspace_releases(), 1u);
    // No cache maintenance and no attribute change for an image that failed.
    EXPECT_TRUE(zimg::arch_double::operations().empty());
    EXPECT_EQ(fw.calls("LocateProtocol"), 0u);
    expect_clean(destination, size);
}

// The checksum is the last four bytes of the frame, so size - 2 lies inside it. The short size
// word leaves 0xF0000 bytes of room for 0x100000 bytes of content, which gives 70, destination too
// small. Inverting byte 0 breaks the magic number, which gives 10, unknown prefix.
INSTANTIATE_TEST_SUITE_P(
    Payloads, BadPayloadTest,
    ::testing::Values(
        bad_payload{"FlippedByteInABlock", 0, [](std::vector<uint8_t>& f, uint32_t&) { f[f.size() / 2] ^= 0x10; }},
        bad_payload{"FlippedChecksum", 22, [](std::vector<uint8_t>& f, uint32_t&) { f[f.size() - 2] ^= 0x01; }},
        bad_payload{"SizeWordTooSmall", 70, [](std::vector<uint8_t>&, uint32_t& s) { s -= 0x10000; }},
        bad_payload{"NotAFrame", 10, [](std::vector<uint8_t>& f, uint32_t&) { f[0] ^= 0xFF; }}),
    case_name<bad_payload>);

TEST_F(InflateTest, TruncatedFrameReportsAPositiveCode) {
    // A frame cut short ends the decoding with "source size wrong" (72) or a corruption code.
    const std::vector<uint8_t> content = make_content(1 << 20);
    std::vector<uint8_t> frame = compress_frame(content);
    // The header still announces a checksum, so the decoder expects four more bytes after the last
    // block and does not find them.
    frame.resize(frame.size() - 4);  // the checksum is missing
    append_size_word(frame, static_cast<uint32_t>(content.size()));
    use_payload(std::move(frame));
    uint64_t destination = 0, size = 0;
    EXPECT_EQ(inflate(&destination, &size), EFI_LOAD_ERROR);
    // Looks only for the message and not for a number, since more than one code is acceptable
    // here.
    EXPECT_NE(fw.console_lines().find("failed with status "), std::string::npos);
    expect_clean(destination, size);
}

TEST_F(InflateTest, LargerSizeWordIsAcceptedAndTheRestIsLeftAlone) {
    const std::vector<uint8_t> content = make_content(1 << 20);
    std::vector<uint8_t> frame = compress_frame(content);
    // The word says 0x120000 while the frame yields 0x100000 bytes, so the destination has 128 KiB
    // more than the decoder fills.
    append_size_word(frame, static_cast<uint32_t>(content.size() + 0x20000));
    use_payload(std::move(frame));
    uint64_t destination = 0, size = 0;
    ASSERT_EQ(inflate(&destination, &size, 0x5A), EFI_SUCCESS);
    const uint8_t* image = reinterpret_cast<const uint8_t*>(destination);
    EXPECT_EQ(std::memcmp(image, content.data(), content.size()), 0);
    // The fill byte must survive from the end of the content up to the announced size: the decoder
    // writes nothing there and nobody clears it.
    for (size_t i = content.size(); i < size; ++i) ASSERT_EQ(image[i], 0x5A) << i;
    expect_clean(destination, size);
}

TEST_F(InflateTest, TwoFramesAreDecodedOneAfterTheOther) {
    const std::vector<uint8_t> first = make_content(1 << 20);
    std::vector<uint8_t> second(0x30000);
    // Steps of 7 run through the 256 byte values before repeating, a pattern unlike the first
    // content, so mixed-up frames would show in the comparison.
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> bytes = compress_frame(first);
    const std::vector<uint8_t> tail = compress_frame(second);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    // One size word stands for both frames together: 0x100000 + 0x30000 = 0x130000.
    append_size_word(bytes, static_cast<uint32_t>(first.size() + second.size()));
    use_payload(std::move(bytes));

    uint64_t destination = 0, size = 0;
    ASSERT_EQ(inflate(&destination, &size), EFI_SUCCESS);
    const uint8_t* image = reinterpret_cast<const uint8_t*>(destination);
    EXPECT_EQ(std::memcmp(image, first.data(), first.size()), 0);
    // The second content starts right where the first ends, with no gap or alignment between them.
    EXPECT_EQ(std::memcmp(image + first.size(), second.data(), second.size()), 0);
    expect_clean(destination, size);
}

TEST_F(InflateTest, WithoutAContextTheDecoderIsNotCalled) {
    const std::vector<uint8_t> content = make_content(0x10000);
    std::vector<uint8_t> frame = compress_frame(content);
    append_size_word(frame, static_cast<uint32_t>(content.size()));
    use_payload(std::move(frame));
    // An ordinary host buffer is enough, because the decoder must not run and no pages are placed
    // in this test.
    std::vector<uint8_t> destination(content.size(), 0xA5);
    // Static, so that an array of this size does not sit on the stack.
    alignas(64) static uint8_t host_workspace[zimg::INFLATION_WORKSPACE_SIZE];

    // Never requested: the workspace counts as 0 bytes, too small for a context.
    zimg::inflation_workspace = host_workspace;
    zimg::inflation_workspace_allocated = 0;
    EXPECT_EQ(zimg::inflate_payload(reinterpret_cast<uint64_t>(destination.data()), destination.size()),
              EFI_LOAD_ERROR);
    // Requested but not obtained: no context is attempted and no page at 0 is given back.
    zimg::inflation_workspace = nullptr;
    zimg::inflation_workspace_allocated = 1;
    EXPECT_EQ(zimg::inflate_payload(reinterpret_cast<uint64_t>(destination.data()), destination.size()),
              EFI_LOAD_ERROR);

    // One message for each of the two calls, and nothing from the decoder itself.
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to create the ZSTD decompression context\n"
                                  "EFI stub: ERROR: Failed to create the ZSTD decompression context\n");
    // The untouched fill pattern shows that neither call wrote to the destination.
    EXPECT_EQ(destination, std::vector<uint8_t>(content.size(), 0xA5));
    EXPECT_TRUE(zimg::arch_double::operations().empty());
    // The array given as workspace in the first call is not firmware memory, so releasing it would
    // be an error too.
    EXPECT_EQ(fw.calls("FreePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

}  // namespace
