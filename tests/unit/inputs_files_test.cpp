// Files named in the load options: the raw UTF-16 search, the names it takes, the volume each
// file is read from, the one growing page buffer, and all-or-nothing release on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "firmware/fake_file_system.h"
#include "firmware/fake_firmware.h"
#include "inputs/files.h"
#include "stub_test.h"

namespace {

// An all-ones soft limit means that no separate soft attempt is made:
// SoftLimitAllOnesGoesStraightBelowTheHardLimit counts one AllocatePages call for it.
constexpr uint64_t no_limit = ~0ull;
// Low memory spans 0x40000000 to 0x400FFFFF and high memory 0x48000000 to 0x48FFFFFF. The gap
// between them lets a test tell from the returned address alone which region served an allocation.
constexpr EFI_PHYSICAL_ADDRESS low_memory = 0x40000000;
constexpr uint64_t low_pages = 0x100;  // 1 MiB
constexpr EFI_PHYSICAL_ADDRESS high_memory = 0x48000000;
constexpr uint64_t high_pages = 0x1000;  // 16 MiB

// Byte i is first + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. As 7 is odd, all 256 values
// pass before the sequence repeats, and bytes that land at a wrong offset show up in a comparison
// unless the shift is a multiple of 256.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}

// Builds the expected buffer: the parts follow each other in order with no padding, which is the
// layout the loader has to produce.
std::vector<uint8_t> joined(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Fixture for the loader tests: it offers two backed memory regions and one volume, and checks for
// leaks after each test. A test whose load succeeds therefore has to call release() before it
// ends, while a failed load must leave nothing to give back.
class files_test : public StubTest {
protected:
    files_test() : StubTest(10) {}
    void SetUp() override {
        StubTest::SetUp();
        // The converter pointer is a global that outlives a test, while the fake it points to does
        // not. Left over from an earlier test, it would dangle and also hide the LocateProtocol
        // calls that some tests count.
        zimg::cached_device_path_from_text = nullptr;
        fw.add_backed_memory(low_memory, low_pages);
        fw.add_backed_memory(high_memory, high_pages);
        // Makes boot the stub's own volume, the one on which a name is opened when no device path
        // leads elsewhere.
        fw.loaded_image()->DeviceHandle = boot.handle();
    }
    void TearDown() override {
        zimg::cached_device_path_from_text = nullptr;
        expect_no_leaks();
        StubTest::TearDown();
    }

    // Sets the options text and runs the loader once. Both limits default to no_limit, so tests
    // that don't care about placement can leave them out.
    EFI_STATUS load(const std::u16string& options, const std::u16string& prefix = u"initrd=",
                    uint64_t soft = no_limit, uint64_t hard = no_limit) {
        fw.set_load_options(options);
        return load_again(prefix, soft, hard);
    }
    // Runs the loader on whatever options are already set, for tests that prepare the raw bytes
    // themselves.
    EFI_STATUS load_again(const std::u16string& prefix = u"initrd=", uint64_t soft = no_limit,
                          uint64_t hard = no_limit) {
        // Neither marker is a value the loader would produce: 0xDEAD is not 64 KiB aligned. They
        // separate a failure, which leaves the outputs alone, from EFI_NOT_READY, which sets both
        // to 0.
        address = 0xDEAD;
        size = 0xBEEF;
        // The prefix length is passed in bytes, not in units: "initrd=" has 7 units and gives 14.
        return zimg::load_files_named_by_option(fw.loaded_image(), prefix.data(), static_cast<int>(prefix.size() * 2),
                                                soft, hard, &address, &size);
    }
    // Reads the buffer through its firmware address, which works because the regions are backed by
    // real memory. Call it only after a successful load and before release().
    std::vector<uint8_t> loaded() const {
        const auto* bytes = reinterpret_cast<const uint8_t*>(address);
        return std::vector<uint8_t>(bytes, bytes + size);
    }
    // The pages belong to the caller, who gives them back with the size it was told.
    void release() { zimg::free_pages_rounded(size, address); }
    // Sums the pages of all runs still allocated. One 64 KiB step counts as 16 pages of 4 KiB, and
    // 0 means that everything went back.
    uint64_t pages_held() const {
        uint64_t pages = 0;
        for (const auto& run : fw.allocated_pages()) pages += run.pages;
        return pages;
    }
    // Holds after a failed load only if neither output was written, not even with zero.
    void expect_untouched_outputs() const {
        EXPECT_EQ(address, 0xDEADu);
        EXPECT_EQ(size, 0xBEEFu);
    }

    fakefw::FakeVolume boot{fw};
    uint64_t address = 0;
    uint64_t size = 0;
};

// The second file starts at offset 10, directly behind the first, although the buffer itself is
// aligned and sized in 64 KiB steps.
TEST_F(files_test, TwoFilesBackToBackInOneBuffer) {
    boot.add_file(u"\\a.img", pattern(10, 1));
    boot.add_file(u"\\b.img", pattern(20, 100));
    ASSERT_EQ(load(u"initrd=\\a.img initrd=\\b.img"), EFI_SUCCESS);
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(address % 0x10000, 0u);
    EXPECT_EQ(loaded(), joined({pattern(10, 1), pattern(20, 100)}));
    EXPECT_EQ(pages_held(), 16u);  // one 64 KiB step
    EXPECT_EQ(fw.allocated_pages()[0].type, EfiLoaderData);
    // The files were added with a leading backslash but are opened without it, because leading
    // separators are dropped from a name before the open.
    EXPECT_EQ(boot.opened(), (std::vector<std::u16string>{u"a.img", u"b.img"}));
    EXPECT_EQ(boot.open_files(), 0u);
    EXPECT_EQ(fw.console_lines(), "");
    release();
}

// 40,000 bytes fit the first 65,536, but 80,000 do not, so the second file forces a move to a
// buffer of two steps, 131,072 bytes or 32 pages. The first file's bytes must be copied before the
// old buffer is freed.
TEST_F(files_test, BufferGrowsAndKeepsTheFirstFile) {
    boot.add_file(u"one", pattern(40000, 3));
    boot.add_file(u"two", pattern(40000, 9));
    ASSERT_EQ(load(u"initrd=one initrd=two"), EFI_SUCCESS);
    EXPECT_EQ(size, 80000u);
    EXPECT_EQ(loaded(), joined({pattern(40000, 3), pattern(40000, 9)}));
    // The first buffer went back once its bytes were copied; the new one covers 128 KiB.
    EXPECT_EQ(pages_held(), 32u);
    ASSERT_EQ(fw.allocated_pages().size(), 1u);
    EXPECT_EQ(fw.allocated_pages()[0].start, address);
    release();
}

// The boundary case of growing: 30,000 + 35,536 is exactly 65,536. A loader that asked for more
// pages when the total equals the room it holds would make a second AllocatePages call here.
TEST_F(files_test, FileThatFitsTheHeldPagesTakesNoNewBuffer) {
    boot.add_file(u"one", pattern(30000, 3));
    boot.add_file(u"two", pattern(35536, 9));  // exactly 64 KiB together
    ASSERT_EQ(load(u"initrd=one initrd=two"), EFI_SUCCESS);
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    EXPECT_EQ(loaded(), joined({pattern(30000, 3), pattern(35536, 9)}));
    release();
}

// A match needs at least one unit behind the prefix. With none the search ends without taking a
// name, which the missing LocateProtocol call confirms, and the outputs are set to zero.
TEST_F(files_test, PrefixAtTheVeryEndIsNoMatch) {
    fw.set_load_options(u"quiet initrd=", false);
    EXPECT_EQ(load_again(), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.calls("LocateProtocol"), 0u);
}

// One unit behind the prefix is enough for a match, even if it ends the name at once. The empty
// name is really opened, but adds no bytes, so the result is the same as for no file at all.
TEST_F(files_test, PrefixFollowedBySpaceOpensTheEmptyName) {
    EXPECT_EQ(load(u"initrd= quiet"), EFI_NOT_READY);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u""});
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
}

// From "//\boot/x.img" the three leading separators go first, leaving "boot/x.img".
TEST_F(files_test, LeadingSeparatorsAreSkippedAndSlashesBecomeBackslashes) {
    fakefw::FakeDevicePathFromText text(fw);
    boot.add_file(u"\\boot\\x.img", pattern(5, 1));
    ASSERT_EQ(load(u"initrd=//\\boot/x.img"), EFI_SUCCESS);
    // The converter still sees the forward slash, while the file is opened with a backslash, so
    // the text handed over for conversion is not the rewritten one.
    EXPECT_EQ(text.requests(), std::vector<std::u16string>{u"boot/x.img"});
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"boot\\x.img"});
    EXPECT_EQ(loaded(), pattern(5, 1));
    release();
}

// The search compares units at every position and knows no word boundaries, so "xinitrd=" matches
// from its second unit on.
TEST_F(files_test, PrefixMatchesInsideAnotherWord) {
    boot.add_file(u"a.img", pattern(4, 1));
    ASSERT_EQ(load(u"xinitrd=a.img"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(4, 1));
    release();
}

TEST_F(files_test, QuotesAndDoubleDashMeanNothing) {
    boot.add_file(u"\"a.img\"", pattern(3, 1));
    boot.add_file(u"b.img", pattern(2, 50));
    ASSERT_EQ(load(u"\"initrd=\"a.img\" -- initrd=b.img"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), joined({pattern(3, 1), pattern(2, 50)}));
    release();
}

// One options text and the names the volume should be asked for, in order.
struct name_case {
    const char* name;
    std::u16string options;
    std::vector<std::u16string> opened;
};
// Lets GoogleTest print the case's name in a failure message instead of the raw bytes of the
// struct.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

// Only space, line feed and NUL end a name. The NUL case gives its length, 8 + 1 + 8 = 17 units,
// because a string built from the bare literal would stop at the NUL. In "initrd=ainitrd=b" the
// search resumes behind the name it took, so the prefix inside that name is not matched a second
// time.
const name_case name_cases[] = {
    {"space ends a name", u"initrd=a b", {u"a"}},
    {"line feed ends a name", u"initrd=a\nb", {u"a"}},
    {"NUL ends a name", std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}},
    {"tab is part of a name", u"initrd=a\tb", {u"a\tb"}},
    {"carriage return is part of a name", u"initrd=a\rb", {u"a\rb"}},
    {"separators inside a name stay", u"initrd=\\\\a//b", {u"a\\\\b"}},
    {"separators up to the end give the empty name", u"initrd=//\\", {u""}},
    {"a name runs on over a following prefix", u"initrd=ainitrd=b", {u"ainitrd=b"}},
    {"adjacent options", u"initrd=a initrd=b", {u"a", u"b"}},
};

class files_name_test : public files_test, public ::testing::WithParamInterface<name_case> {};

TEST_P(files_name_test, OpensTheNamesTaken) {
    // Every name taken is opened; the files are empty, so the call goes through all of them.
    const name_case& c = GetParam();
    fw.set_load_options(c.options, false);
    // The empty name gets no file of its own. The others are added with a leading backslash, which
    // the volume treats as the same file as the name without it.
    for (const std::u16string& n : c.opened)
        if (!n.empty()) boot.add_file(u"\\" + n, {});
    EXPECT_EQ(load_again(), EFI_NOT_READY);
    std::vector<std::u16string> opened;
    for (const std::u16string& n : boot.opened()) opened.push_back(n);
    EXPECT_EQ(opened, c.opened);
}

INSTANTIATE_TEST_SUITE_P(names, files_name_test, ::testing::ValuesIn(name_cases),
                         case_name<name_case>);

TEST_F(files_test, NameIsCutAt255UnitsAndTheSearchGoesOn) {
    // A 300-unit word: 255 units of name, then 45 units in which the search finds the next one.
    const std::u16string first(255, u'a');
    // The 45 units behind the cut are 7 of prefix, 5 of "b.img" and 33 of filler. If the loader
    // skipped the rest of an overlong word, this second file would not be opened.
    const std::u16string second = u"b.img" + std::u16string(33, u'c');
    const std::u16string word = first + u"initrd=" + second;
    ASSERT_EQ(word.size(), 300u);
    boot.add_file(first, pattern(6, 1));
    boot.add_file(second, pattern(7, 60));
    ASSERT_EQ(load(u"initrd=" + word), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), (std::vector<std::u16string>{first, second}));
    EXPECT_EQ(loaded(), joined({pattern(6, 1), pattern(7, 60)}));
    release();
}

// Zero bytes and one byte both hold no whole UTF-16 unit. That is not an error: the result is the
// same as for a text without a match.
TEST_F(files_test, TinyLoadOptionsAreAnEmptyText) {
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'i'}}) {
        fw.set_load_options_bytes(bytes);
        EXPECT_EQ(load_again(), EFI_NOT_READY);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(boot.opened().empty());
}

TEST_F(files_test, OddLastByteIsIgnored) {
    std::u16string text = u"initrd=a";
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                               reinterpret_cast<const uint8_t*>(text.data()) + text.size() * 2);
    // The text now has 17 bytes, 8 whole units and a stray one. The file "ab" exists so that a
    // loader which took the stray byte for a further unit would have something wrong to open.
    bytes.push_back('b');
    fw.set_load_options_bytes(bytes);
    boot.add_file(u"a", pattern(1, 1));
    boot.add_file(u"ab", pattern(2, 1));
    ASSERT_EQ(load_again(), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"a"});
    release();
}

// The file has to be opened and asked for its size before it is known to be empty. After that both
// the allocation and the read are skipped, and a total of 0 bytes ends in EFI_NOT_READY.
TEST_F(files_test, EmptyFileIsOpenedAndClosedButAddsNothing) {
    boot.add_file(u"empty", {});
    EXPECT_EQ(load(u"initrd=empty"), EFI_NOT_READY);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"empty"});
    EXPECT_EQ(fw.calls("File.GetInfo"), 1u);
    EXPECT_EQ(fw.calls("File.Read"), 0u);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    EXPECT_EQ(boot.open_files(), 0u);
}

// An empty file must neither end the search nor move what follows: b lands at offset 3, right
// behind a.
TEST_F(files_test, EmptyFileBetweenOthers) {
    boot.add_file(u"a", pattern(3, 1));
    boot.add_file(u"empty", {});
    boot.add_file(u"b", pattern(3, 30));
    ASSERT_EQ(load(u"initrd=a initrd=empty initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), joined({pattern(3, 1), pattern(3, 30)}));
    release();
}

// Only a found converter is cached. While the pointer stays null, each name asks again, so two
// names cost two LocateProtocol calls, and both are opened on the stub's own volume.
TEST_F(files_test, WithoutTextConverterEveryNameLooksForItAgain) {
    boot.add_file(u"a", pattern(3, 1));
    boot.add_file(u"b", pattern(3, 2));
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(fw.calls("LocateProtocol"), 2u);
    EXPECT_EQ(zimg::cached_device_path_from_text, nullptr);
    release();
}

TEST_F(files_test, TextConverterLookupThatFailsAfterWritingIsTriedAgain) {
    // The failed lookup writes the interface all the same; the name still goes to the stub's
    // own volume, and the next name looks again.
    fakefw::FakeDevicePathFromText text(fw);
    boot.add_file(u"a", pattern(3, 1));
    boot.add_file(u"b", pattern(3, 2));
    fw.fail_and_write("LocateProtocol", 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    EXPECT_EQ(fw.calls("LocateProtocol"), 2u);
    EXPECT_EQ(text.requests(), std::vector<std::u16string>{u"b"});
    EXPECT_EQ(boot.opened(), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(zimg::cached_device_path_from_text, text.protocol());
    release();
}

// Here the lookup succeeds but delivers a null interface. It must not be called or cached, and the
// name is handled as if no converter existed.
TEST_F(files_test, TextConverterFoundWithoutAnInterfaceCountsAsAbsent) {
    (void)fw.install(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, nullptr);
    boot.add_file(u"a", pattern(3, 1));
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"a"});
    EXPECT_EQ(zimg::cached_device_path_from_text, nullptr);
    release();
}

// The cache outlasts a single call and does not depend on the prefix: three conversions over two
// loads share one LocateProtocol call.
TEST_F(files_test, TextConverterIsFoundOnceAndKeptForLaterCalls) {
    fakefw::FakeDevicePathFromText text(fw);
    boot.add_file(u"a", pattern(3, 1));
    boot.add_file(u"b", pattern(3, 2));
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    release();
    ASSERT_EQ(load(u"dtb=a", u"dtb="), EFI_SUCCESS);
    release();
    EXPECT_EQ(fw.calls("LocateProtocol"), 1u);
    EXPECT_EQ(zimg::cached_device_path_from_text, text.protocol());
    EXPECT_EQ(text.requests(), (std::vector<std::u16string>{u"a", u"b", u"a"}));
}

TEST_F(files_test, TextDevicePathToAFileOnAnotherVolume) {
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    other.add_file(u"\\dtb.bin", pattern(12, 5));
    // The same name with other contents on the stub's own volume, so reading from the wrong volume
    // would change the loaded bytes and not just fail to open.
    boot.add_file(u"\\dtb.bin", pattern(12, 99));
    text.map(u"VenMedia(other)/\\dtb.bin", other.file_path(u"\\dtb.bin"));
    ASSERT_EQ(load(u"dtb=VenMedia(other)/\\dtb.bin", u"dtb="), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(12, 5));
    // Opened under the node's path, not the text that named it.
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{u"\\dtb.bin"});
    EXPECT_TRUE(boot.opened().empty());
    release();  // the converted path went back to the pool too (leak check)
}

TEST_F(files_test, OnlyTheFirstRemainingNodeNamesTheFile) {
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    std::vector<uint8_t> volume = other.device_path();
    // The end node is 4 bytes long: type, subtype and a 2-byte length. Left in place, it would end
    // the path before the file nodes appended next.
    volume.resize(volume.size() - 4);  // without its end node
    text.map(u"P", fakefw::device_path::path({volume, fakefw::device_path::file_path(u"\\dir"),
                                              fakefw::device_path::file_path(u"ignored")}));
    other.add_file(u"\\dir", pattern(2, 40));
    ASSERT_EQ(load(u"initrd=P"), EFI_SUCCESS);
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{u"\\dir"});
    EXPECT_EQ(loaded(), pattern(2, 40));
    release();
}

struct other_node_case {
    const char* name;
    std::vector<uint8_t> node;  // what follows the volume's path; empty: the path ends there
    const char* warning;
};
void PrintTo(const other_node_case& c, std::ostream* os) { *os << c.name; }

const EFI_GUID node_guid = {0x6e6f6465u, 0x7a69, 0x6d67, {0x8f, 0x1e, 0, 0, 0, 0, 0, 0x03}};
const std::vector<uint8_t> node_guid_bytes(reinterpret_cast<const uint8_t*>(&node_guid),
                                           reinterpret_cast<const uint8_t*>(&node_guid) + sizeof node_guid);

const other_node_case other_node_cases[] = {
    {"end node", {}, "(7f, ff)"},
    {"media node of another subtype", fakefw::device_path::vendor_media(node_guid), "(4, 3)"},
    // A hardware vendor node carries the file-path subtype's number.
    {"file-path subtype under another type",
     fakefw::device_path::node(HARDWARE_DEVICE_PATH, MEDIA_FILEPATH_DP, node_guid_bytes), "(1, 4)"},
};

class files_other_node_test : public files_test, public ::testing::WithParamInterface<other_node_case> {};

TEST_P(files_other_node_test, TextDevicePathWithoutFileNodeFailsTheWholeCall) {
    const other_node_case& c = GetParam();
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    boot.add_file(u"a", pattern(100, 1));
    std::vector<uint8_t> volume = other.device_path();
    volume.resize(volume.size() - 4);  // without its end node
    text.map(u"VenMedia(other)", fakefw::device_path::path({volume, c.node}));
    EXPECT_EQ(load(u"initrd=a initrd=VenMedia(other)"), EFI_LOAD_ERROR);
    expect_untouched_outputs();
    EXPECT_EQ(fw.console_lines(),
              std::string("EFI stub: WARNING: Unexpected device path node type: ") + c.warning + "\n");
    EXPECT_TRUE(other.opened().empty());
    EXPECT_EQ(pages_held(), 0u);  // the first file's pages went with the failure
}

INSTANTIATE_TEST_SUITE_P(nodes, files_other_node_test, ::testing::ValuesIn(other_node_cases),
                         case_name<other_node_case>);

// Since no volume is located, the converted path is dropped altogether. The name opened is the
// "a.img" of the text and not the "elsewhere.img" of the node.
TEST_F(files_test, TextPathThatLocatesNoVolumeFallsBackToTheOwnVolume) {
    fakefw::FakeDevicePathFromText text(fw);
    // A path that no handle's device path begins, as a plain file name converts to.
    text.map(u"a.img", fakefw::device_path::path({fakefw::device_path::file_path(u"elsewhere.img")}));
    boot.add_file(u"a.img", pattern(8, 1));
    ASSERT_EQ(load(u"initrd=a.img"), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"a.img"});
    release();
}

TEST_F(files_test, HandleProtocolFailureOnTheLocatedVolumeFallsBack) {
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    text.map(u"P", other.file_path(u"\\x"));
    boot.add_file(u"P", pattern(3, 1));
    // The first HandleProtocol call is the one on the located volume, and the fallback to the
    // stub's own volume makes the next one, which succeeds. At this point the node's path has not
    // yet replaced the name from the text.
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
    ASSERT_EQ(load(u"initrd=P"), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"P"});  // the text's name, not the node's
    release();
}

TEST_F(files_test, LocatedVolumeWithoutAnInterfaceFallsBack) {
    fakefw::FakeDevicePathFromText text(fw);
    const EFI_GUID volume = {0x766f6cffu, 0x7a69, 0x6d67, {0x8f, 0x1e, 0, 0, 0, 0, 0, 0x02}};
    const EFI_HANDLE handle = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, nullptr);
    fw.set_device_path(handle, fakefw::device_path::path({fakefw::device_path::vendor_media(volume)}));
    text.map(u"P", fakefw::device_path::path(
                       {fakefw::device_path::vendor_media(volume), fakefw::device_path::file_path(u"\\x")}));
    boot.add_file(u"P", pattern(3, 1));
    ASSERT_EQ(load(u"initrd=P"), EFI_SUCCESS);
    EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"P"});
    EXPECT_EQ(fw.console_lines(), "");
    release();
}

TEST_F(files_test, OwnVolumeWithoutAnInterfaceHasNoFileSystem) {
    fw.loaded_image()->DeviceHandle = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, nullptr);
    boot.add_file(u"a", pattern(3, 1));
    EXPECT_EQ(load(u"initrd=a"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to handle fs_proto\n");
    expect_untouched_outputs();
}

// falls_back tells whether the loader should go on to its own volume after OpenVolume on the
// located one returned status.
struct open_volume_case {
    const char* name;
    EFI_STATUS status;
    bool falls_back;
};
void PrintTo(const open_volume_case& c, std::ostream* os) { *os << c.name; }

// Not found and unsupported count as the volume being absent and lead to the fallback. The other
// two mean that the volume is there but failing, so their status ends the call.
const open_volume_case open_volume_cases[] = {
    {"not found", EFI_NOT_FOUND, true},
    {"unsupported", EFI_UNSUPPORTED, true},
    {"device error", EFI_DEVICE_ERROR, false},
    {"media changed", EFI_MEDIA_CHANGED, false},
};

class files_open_volume_test : public files_test, public ::testing::WithParamInterface<open_volume_case> {};

TEST_P(files_open_volume_test, FallsBackOnlyForAbsence) {
    const open_volume_case& c = GetParam();
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    other.open_volume_status = c.status;
    text.map(u"P", other.file_path(u"\\node.img"));
    // After a fallback the name is the node's path, opened on the stub's own volume.
    boot.add_file(u"\\node.img", pattern(9, 1));
    const EFI_STATUS status = load(u"initrd=P");
    // The message is printed in all four cases, even when the fallback then succeeds, so this line
    // on the console does not prove that the load failed.
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to open volume\n");
    if (c.falls_back) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(boot.opened(), std::vector<std::u16string>{u"\\node.img"});
        release();
    } else {
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(boot.opened().empty());
        expect_untouched_outputs();
    }
}

INSTANTIATE_TEST_SUITE_P(statuses, files_open_volume_test, ::testing::ValuesIn(open_volume_cases),
                         case_name<open_volume_case>);

struct node_path_case {
    const char* name;
    size_t units;  // of the node's path, without its NUL
    bool fits;
};
void PrintTo(const node_path_case& c, std::ostream* os) { *os << c.name; }

const node_path_case node_path_cases[] = {
    {"255 units and the NUL fill the name area", 255, true},
    {"256 units leave no room for the NUL", 256, false},
    {"300 units", 300, false},
};

class files_node_path_test : public files_test, public ::testing::WithParamInterface<node_path_case> {};

TEST_P(files_node_path_test, FitsTheNameAreaOrIsRefused) {
    // A path that, with its NUL, would overrun the 256-unit name area is refused: a cut name
    // could open another file.
    const node_path_case& c = GetParam();
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    const std::u16string long_name = u"\\" + std::u16string(c.units - 1, u'n');
    other.add_file(long_name, pattern(3, 1));
    other.add_file(long_name.substr(0, 255), pattern(3, 1));
    text.map(u"P", other.file_path(long_name));
    const EFI_STATUS status = load(u"initrd=P");
    if (c.fits) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(other.opened(), std::vector<std::u16string>{long_name});
        release();
    } else {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: File path too long\n");
        EXPECT_TRUE(other.opened().empty());
        expect_untouched_outputs();
    }
}

INSTANTIATE_TEST_SUITE_P(lengths, files_node_path_test, ::testing::ValuesIn(node_path_cases),
                         case_name<node_path_case>);

TEST_F(files_test, NodePathWithoutNulEndsWithTheNode) {
    // A node that carries no NUL: its path ends with the node, and nothing of the text's name
    // stays behind it.
    fakefw::FakeVolume other(fw);
    fakefw::FakeDevicePathFromText text(fw);
    std::vector<uint8_t> path = other.device_path();
    path.resize(path.size() - 4);
    const std::u16string node_name = u"\\ab";
    std::vector<uint8_t> payload(reinterpret_cast<const uint8_t*>(node_name.data()),
                                 reinterpret_cast<const uint8_t*>(node_name.data()) + node_name.size() * 2);
    path = fakefw::device_path::path(
        {path, fakefw::device_path::node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload)});
    // The text's name is longer than the node's on purpose. If the three units "\ab" were copied
    // over "abcdefgh" without a NUL behind them, the name would read "\abdefgh".
    text.map(u"abcdefgh", path);
    other.add_file(u"\\ab", pattern(2, 1));
    ASSERT_EQ(load(u"initrd=abcdefgh"), EFI_SUCCESS);
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{u"\\ab"});
    release();
}

TEST_F(files_test, SoftLimitAllOnesGoesStraightBelowTheHardLimit) {
    boot.add_file(u"a", pattern(10, 1));
    // The last byte of low memory, 0x40000000 + 0x100 * 0x1000 - 1 = 0x400FFFFF. Limits are
    // inclusive, and the whole 64 KiB step has to lie below them, not only the 10 bytes of the
    // file.
    const uint64_t hard = low_memory + low_pages * EFI_PAGE_SIZE - 1;
    ASSERT_EQ(load(u"initrd=a", u"initrd=", no_limit, hard), EFI_SUCCESS);
    EXPECT_LE(address + 0x10000 - 1, hard);
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    release();
}

// The attempt below the soft limit succeeds, so the hard limit is not tried and one AllocatePages
// call is enough.
TEST_F(files_test, SoftLimitFirstThenHardLimit) {
    boot.add_file(u"a", pattern(10, 1));
    const uint64_t soft = low_memory + low_pages * EFI_PAGE_SIZE - 1;
    ASSERT_EQ(load(u"initrd=a", u"initrd=", soft, no_limit), EFI_SUCCESS);
    EXPECT_LE(address + 0x10000 - 1, soft);
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    release();
}

// 2 MiB cannot fit into the 1 MiB of low memory. The first attempt runs out of room, and the
// second, under the hard limit, lands in high memory.
TEST_F(files_test, NoRoomBelowTheSoftLimitMovesToTheHardLimit) {
    boot.add_file(u"big", pattern(2 * 1024 * 1024, 1));  // more than the low memory holds
    const uint64_t soft = low_memory + low_pages * EFI_PAGE_SIZE - 1;
    ASSERT_EQ(load(u"initrd=big", u"initrd=", soft, no_limit), EFI_SUCCESS);
    EXPECT_GE(address, high_memory);
    EXPECT_EQ(fw.calls("AllocatePages"), 2u);
    EXPECT_EQ(loaded(), pattern(2 * 1024 * 1024, 1));
    release();
}

// Only a lack of room moves the search on to the hard limit. Any other status from the first
// attempt, here a device error, is returned without a second AllocatePages call.
TEST_F(files_test, OtherFailureBelowTheSoftLimitIsFinal) {
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("AllocatePages", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(u"initrd=a", u"initrd=", 0x7FFFFFFF, no_limit), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to allocate memory for files\n");
    EXPECT_EQ(boot.open_files(), 0u);
}

TEST_F(files_test, FileReadInSeveralPieces) {
    boot.read_chunk = 4096;
    boot.add_file(u"a", pattern(10000, 1));
    boot.add_file(u"b", pattern(5, 2));
    ASSERT_EQ(load(u"initrd=a initrd=b"), EFI_SUCCESS);
    // 10,000 bytes arrive as 4096 + 4096 + 1808, which makes three reads, and the 5 bytes of b
    // take one more. Reading stops once nothing is due, without a further call to find the end of
    // the file.
    EXPECT_EQ(fw.calls("File.Read"), 3u + 1);
    EXPECT_EQ(loaded(), joined({pattern(10000, 1), pattern(5, 2)}));
    release();
}

// The first two files have already forced one move to a larger buffer, so this also checks that
// the grown buffer is the one freed.
TEST_F(files_test, ThirdFileMissingReleasesTheFirstTwo) {
    boot.add_file(u"a", pattern(40000, 1));
    boot.add_file(u"b", pattern(40000, 2));
    EXPECT_EQ(load(u"initrd=a initrd=b initrd=c"), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to open file: c\n");
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(boot.open_files(), 0u);
    expect_untouched_outputs();
}

// The nth call of service fails with status, and message is the full console output expected from
// it.
struct failure_case {
    const char* name;
    const char* service;
    unsigned nth;
    EFI_STATUS status;
    const char* message;
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Two files of 40,000 bytes, read 30,000 bytes at a time; the failure strikes at the given call.
const failure_case failure_cases[] = {
    {"GetInfo", "File.GetInfo", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n"},
    {"GetInfo buffer too small", "File.GetInfo", 2, EFI_BUFFER_TOO_SMALL, "EFI stub: ERROR: Failed to get file info\n"},
    {"Read", "File.Read", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
    {"growing the buffer", "AllocatePages", 2, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: Failed to allocate memory for files\n"},
    {"own volume's file system", "HandleProtocol", 2, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\n"},
    {"own volume", "SimpleFileSystem.OpenVolume", 2, EFI_MEDIA_CHANGED, "EFI stub: ERROR: Failed to open volume\n"},
    {"Open", "File.Open", 2, EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to open file: b\n"},
};

class files_failure_test : public files_test, public ::testing::WithParamInterface<failure_case> {};

// With 30,000 bytes per read, file a needs two, so the second Read fails while a is half loaded.
// The second AllocatePages is the growth for b, when the total passes 65,536. Either way a buffer
// with data in it has to be freed.
TEST_P(files_failure_test, ReleasesEverythingAndPassesTheStatusOn) {
    const failure_case& c = GetParam();
    boot.read_chunk = 30000;
    boot.add_file(u"a", pattern(40000, 1));
    boot.add_file(u"b", pattern(40000, 2));
    fw.fail(c.service, c.nth, c.status);
    EXPECT_EQ(load(u"initrd=a initrd=b"), c.status);
    EXPECT_EQ(fw.console_lines(), c.message);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(boot.open_files(), 0u);  // file and root closed
    expect_untouched_outputs();
}

INSTANTIATE_TEST_SUITE_P(steps, files_failure_test, ::testing::ValuesIn(failure_cases),
                         case_name<failure_case>);

// The buffer is allocated before the first read, so it has to be freed even if no file has been
// completed yet.
TEST_F(files_test, ReadFailureInTheFirstFileReleasesItsBuffer) {
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("File.Read", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(u"initrd=a"), EFI_DEVICE_ERROR);
    EXPECT_EQ(pages_held(), 0u);
}

// Both pointers are checked before any firmware service is used, so the call log stays empty
// although the options do name a file.
TEST_F(files_test, NullOutPointersDoNothing) {
    fw.set_load_options(u"initrd=a");
    uint64_t value = 0;
    EXPECT_EQ(zimg::load_files_named_by_option(fw.loaded_image(), u"initrd=", 14, no_limit, no_limit, nullptr, &value),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(zimg::load_files_named_by_option(fw.loaded_image(), u"initrd=", 14, no_limit, no_limit, &value, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.call_log().empty());
}

TEST_F(files_test, ReadThatDeliversNothingWhileBytesAreDueFails) {
    // A file shorter than its FileSize: Read reports success with 0 bytes at the end. The call
    // must not spin, nor hand out a buffer whose tail was never written.
    boot.add_file(u"a", pattern(10, 1));
    boot.add_file(u"short", pattern(100, 2));
    // The volume now claims 200 bytes for a file that holds 100. One read goes to a, one delivers
    // the 100 bytes, and the third delivers 0 while 100 are still due, which must end the loop.
    boot.report_size(u"short", 200);
    EXPECT_EQ(load(u"initrd=a initrd=short"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls("File.Read"), 3u);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to read file\n");
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(boot.open_files(), 0u);
    expect_untouched_outputs();
}

// A Read that reports one byte more than it was asked for: the count cannot be believed, and
// taking it would step the bytes due below zero.
struct over_reporting_read {
    // The firmware's function pointers carry no context, so the originals are kept in static
    // members. Each wrapper installs the next one: OpenVolume patches the root's Open, which
    // patches the file's Read. There is one slot per function, which suits a test that opens a
    // single file.
    static inline EFI_STATUS(EFIAPI* open_volume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
    static inline EFI_STATUS(EFIAPI* open)(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, CHAR16*, UINT64, UINT64);
    static inline EFI_STATUS(EFIAPI* read)(EFI_FILE_PROTOCOL*, UINTN*, VOID*);

    static EFI_STATUS EFIAPI wrap_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
        EFI_STATUS status = open_volume(self, root);
        // Only on success is there a root to patch.
        if (status == EFI_SUCCESS) {
            open = (*root)->Open;
            (*root)->Open = wrap_open;
        }
        return status;
    }
    static EFI_STATUS EFIAPI wrap_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** file, CHAR16* name, UINT64 mode,
                                       UINT64 attributes) {
        EFI_STATUS status = open(self, file, name, mode, attributes);
        if (status == EFI_SUCCESS) {
            read = (*file)->Read;
            (*file)->Read = wrap_read;
        }
        return status;
    }
    static EFI_STATUS EFIAPI wrap_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
        EFI_STATUS status = read(self, size, buffer);
        // With 10 bytes due and 10 delivered, the loader is told 11. Subtracted unchecked from an
        // unsigned 10, that would wrap to 2^64 - 1 bytes still due.
        if (status == EFI_SUCCESS) ++*size;
        return status;
    }
};

TEST_F(files_test, ReadThatReportsMoreThanAskedFails) {
    boot.add_file(u"a", pattern(10, 1));
    // The original must be saved before it is replaced, or the wrapper would call itself without
    // end.
    over_reporting_read::open_volume = boot.protocol()->OpenVolume;
    boot.protocol()->OpenVolume = over_reporting_read::wrap_open_volume;
    EXPECT_EQ(load(u"initrd=a"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls("File.Read"), 1u);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to read file\n");
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(boot.open_files(), 0u);
}

// The reported size decides, not the contents: 60 bytes are requested and loaded, and the other 40
// stay unread.
TEST_F(files_test, FileSizeBelowTheContentsReadsOnlyFileSize) {
    boot.add_file(u"a", pattern(100, 1));
    boot.report_size(u"a", 60);
    ASSERT_EQ(load(u"initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(60, 1));
    release();
}

// The sizes that files a and b report, whatever they really contain. A first of 0 makes a an empty
// file, so b's size is tested alone.
struct huge_size_case {
    const char* name;
    uint64_t first;
    uint64_t second;
};
void PrintTo(const huge_size_case& c, std::ostream* os) { *os << c.name; }

// In the first case 10 + (2^64 - 6) wraps to 4, which would seem to fit the pages already held. In
// the second the sum, 2^64 - 32759, still fits 64 bits, but rounding it up to a multiple of 65,536
// gives 2^64, which wraps to 0. The third wraps in the same rounding without any addition.
const huge_size_case huge_size_cases[] = {
    {"total past 2^64 - 1", 10, ~0ull - 5},
    {"total that no 64 KiB steps can cover", 10, ~0ull - 0x8000},
    {"single file of 2^64 - 1 bytes", 0, ~0ull},
};

class files_huge_size_test : public files_test, public ::testing::WithParamInterface<huge_size_case> {};

// A size that cannot be computed is reported just like a failed allocation, with the same status
// and message, and the pages held for file a are freed.
TEST_P(files_huge_size_test, IsRefusedAsABufferThatCannotGrow) {
    const huge_size_case& c = GetParam();
    boot.add_file(u"a", pattern(10, 1));
    boot.add_file(u"b", pattern(10, 2));
    boot.report_size(u"a", c.first);
    boot.report_size(u"b", c.second);
    EXPECT_EQ(load(u"initrd=a initrd=b"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to allocate memory for files\n");
    EXPECT_EQ(fw.calls("File.Read"), c.first != 0 ? 1u : 0u);  // b is never read
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(boot.open_files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(sizes, files_huge_size_test, ::testing::ValuesIn(huge_size_cases),
                         case_name<huge_size_case>);

// The hook receives pointers to both the text and its byte count, so it could replace either. Here
// it must leave both as they are: 16 bytes are the 8 units of the text without its NUL.
TEST_F(files_test, LoadOptionsPassThroughTheHookUnchanged) {
    CHAR16 text[] = u"initrd=a";
    CHAR16* pointer = text;
    uint32_t bytes = 16;
    zimg::adjust_load_options(&pointer, &bytes);
    EXPECT_EQ(pointer, text);
    EXPECT_EQ(bytes, 16u);
}

}  // namespace
