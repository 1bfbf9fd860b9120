// Construction of the system table, call counting, failure injection and the leak check.
#include "firmware/fake_firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include <sys/mman.h>

#include "firmware/service.h"

namespace fakefw {

FakeFirmware* FakeFirmware::current = nullptr;

GuidKey::GuidKey(const EFI_GUID& g) { std::memcpy(bytes, &g, 16); }
// Orders by raw bytes, which need not match the numeric order of the GUID's fields. It agrees with
// operator==, as an ordered map key requires.
bool GuidKey::operator<(const GuidKey& o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
bool GuidKey::operator==(const GuidKey& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }

// Joins surrogate pairs into one code point before encoding. An unpaired surrogate is not rejected
// but goes through the three-byte branch like other values below 0x10000.
std::string to_utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            // For 0xd83d 0xde00 this gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra ++i then
            // skips the low half.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the OR. U+00E9 becomes 0xc0 | 3 = 0xc3, then 0x80 |
            // 0x29 = 0xa9.
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string to_utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto b = static_cast<uint8_t>(utf8[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b & 0xe0) == 0xc0) { c = b & 0x1f; n = 2; }
        else if ((b & 0xf0) == 0xe0) { c = b & 0x0f; n = 3; }
        else { c = b & 0x07; n = 4; }
        // The length comes from the lead byte alone, so this check must precede the loop that
        // reads the following bytes.
        if (i + n > utf8.size()) throw std::invalid_argument("truncated UTF-8");
        for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<uint8_t>(utf8[i + k]) & 0x3f);
        i += n;
        if (c >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves. 0x1f600 leaves 0xf600, which gives
            // 0xd83d and then 0xde00.
            out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

FakeFirmware::FakeFirmware() {
    // Thrown before current is assigned. As the destructor does not run for a failed construction,
    // the existing instance stays current.
    if (current) throw std::logic_error("only one FakeFirmware at a time");
    current = this;

    st_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
    st_.Hdr.Revision = (2u << 16) | 100;
    st_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    // Static and writable, because the table holds a plain CHAR16 pointer that must outlive this
    // constructor.
    static CHAR16 vendor[] = u"zimg fake firmware";
    st_.FirmwareVendor = vendor;
    st_.FirmwareRevision = 0x10000;
    bs_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
    bs_.Hdr.Revision = st_.Hdr.Revision;
    bs_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    rt_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
    rt_.Hdr.Revision = st_.Hdr.Revision;
    rt_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    st_.BootServices = &bs_;
    st_.RuntimeServices = &rt_;

    install_memory_services();
    install_pool_services();
    install_table_services();
    install_variable_services();
    install_protocol_services();
    install_event_services();
    install_exit_services();
    install_runtime_services();
    install_misc_services();
    install_console();

    // The handle must exist before the loaded image protocol can be installed on it.
    // exit_boot_services() later accepts only this handle.
    image_handle_ = new_handle();
    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &st_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install(image_handle_, EFI_LOADED_IMAGE_PROTOCOL::guid, &loaded_image_);
    sync_tables();
}

// Clearing current lets a later test construct its own instance.
FakeFirmware::~FakeFirmware() {
    release_pool();
    for (auto& m : host_mappings_) munmap(m.first, m.second);
    current = nullptr;
}

// Counts the call, runs the hooks due and picks the first matching failure rule. True means the
// service must return *status without doing its work; false means it carries on, and
// *status_after_work, if set, is the status to return once its outputs are written.
bool FakeFirmware::enter(const char* service, EFI_STATUS* status, std::optional<EFI_STATUS>* status_after_work) {
    ServiceStats& s = stats_[service];
    ++s.calls;
    // These two are still counted, but kept out of the ordered call log.
    if (std::strcmp(service, "CopyMem") != 0 && std::strcmp(service, "SetMem") != 0) call_log_.push_back(service);
    // Due hooks are copied out before any runs, since a hook may call before() and grow the very
    // vector being walked.
    std::vector<std::function<void()>> due;
    for (const Hook& h : s.hooks)
        if (h.at_call == s.calls) due.push_back(h.fn);
    for (auto& fn : due) fn();
    // Looked up again after the hooks, so a fail_always() made inside one already applies to this
    // call.
    ServiceStats& again = stats_[service];
    for (const FailRule& r : again.fails) {
        // An at_call of 0 matches every call.
        if (r.at_call != 0 && r.at_call != again.calls) continue;
        if (r.after_work && status_after_work) {
            *status_after_work = r.status;
            return false;
        }
        // The service passed no place for a late status, so the test is marked failed and the call
        // fails up front instead.
        if (r.after_work) ADD_FAILURE() << service << " writes no outputs: fail_and_write() does not apply to it";
        *status = r.status;
        return true;
    }
    return false;
}

// nth counts from now, not from the start: after 3 calls, nth 1 stores at_call 4. Zero is refused
// because on an uncalled service it would store 0, which enter() takes as every call.
void FakeFirmware::fail(const std::string& service, unsigned nth, EFI_STATUS status) {
    if (nth == 0) throw std::invalid_argument("fail: calls count from 1");
    ServiceStats& s = stats_[service];
    s.fails.push_back({s.calls + nth, status});
}

void FakeFirmware::fail_always(const std::string& service, EFI_STATUS status) {
    stats_[service].fails.push_back({0, status});
}

void FakeFirmware::fail_and_write(const std::string& service, unsigned nth, EFI_STATUS status) {
    fail(service, nth, status);
    // fail() has just appended the rule, so back() is that one.
    stats_[service].fails.back().after_work = true;
}

// Counts like fail(), from the calls made so far. The hook runs inside enter(), ahead of the
// failure rules and the service's own work.
void FakeFirmware::before(const std::string& service, unsigned nth, std::function<void()> hook) {
    if (nth == 0) throw std::invalid_argument("before: calls count from 1");
    ServiceStats& s = stats_[service];
    s.hooks.push_back({s.calls + nth, std::move(hook)});
}

unsigned FakeFirmware::calls(const std::string& service) const {
    // Uses find() so that asking about a service never called gives 0 without adding an entry.
    auto it = stats_.find(service);
    return it == stats_.end() ? 0 : it->second.calls;
}

void FakeFirmware::keep_pool(const void* ptr) { kept_pool_.push_back(ptr); }

void FakeFirmware::keep_pages(EFI_PHYSICAL_ADDRESS start, uint64_t pages) { kept_pages_.push_back({start, pages}); }

// Gathers everything still held or wrongly released into one text, which is empty when there is
// nothing to list. Numbers are printed in hex except memory types, hence the switches to dec and
// back.
std::string FakeFirmware::leak_report(bool count_installed_tables) const {
    std::ostringstream out;
    out << std::hex;
    for (const void* p : pool_order_) {
        auto it = pool_.find(p);
        // pool_order_ can still name blocks that have left pool_; those are skipped.
        if (it == pool_.end()) continue;
        bool kept = false;
        for (const void* k : kept_pool_) kept |= k == p;
        // Without count_installed_tables, a block that an installed table points at is excused
        // like one passed to keep_pool().
        if (!count_installed_tables)
            for (const auto& t : tables_) kept |= t.VendorTable == p;
        if (kept) continue;
        out << "pool block at 0x" << reinterpret_cast<uintptr_t>(p) << " of 0x" << it->second.size
            << " bytes, type " << std::dec << it->second.type << std::hex << "\n";
    }
    for (const PageRun& r : allocated_pages()) {
        for (uint64_t page = 0; page < r.pages;) {
            uint64_t addr = r.start + page * EFI_PAGE_SIZE;
            bool kept = false;
            for (const auto& k : kept_pages_) kept |= addr >= k.first && addr < k.first + k.second * EFI_PAGE_SIZE;
            if (kept) {
                ++page;
                continue;
            }
            // Joins neighbouring pages that are not kept into one line. Five pages at 0x10000 with
            // the third kept give 2 pages at 0x10000 and 2 at 0x13000. The first page was just
            // found not kept, so run is at least 1 and the outer loop moves on.
            uint64_t run = 0;
            while (page + run < r.pages) {
                uint64_t a = r.start + (page + run) * EFI_PAGE_SIZE;
                bool k2 = false;
                for (const auto& k : kept_pages_) k2 |= a >= k.first && a < k.first + k.second * EFI_PAGE_SIZE;
                if (k2) break;
                ++run;
            }
            out << "0x" << run << " pages at 0x" << addr << ", type " << std::dec << r.type << std::hex << "\n";
            page += run;
        }
    }
    for (const auto& e : events_)
        out << "event 0x" << reinterpret_cast<uintptr_t>(e.first) << " of type 0x" << e.second->type
            << " not closed\n";
    for (const void* p : bad_frees_) out << "FreePool of 0x" << reinterpret_cast<uintptr_t>(p) << ", not a live block\n";
    for (const PageRelease& r : bad_page_releases_)
        out << "FreePages of 0x" << r.pages << " pages at 0x" << r.address << ", not allocated\n";
    out << table_report();
    // Other models add their own findings through these callbacks, such as files left open on a
    // volume.
    for (const auto& [id, check] : leak_checks_) out << check();
    return out.str();
}

// Services with no model: each answers EFI_UNSUPPORTED (or does nothing) and is counted.
void FakeFirmware::install_misc_services() {
    // No priority level is tracked, so the previous level is reported as TPL_APPLICATION whatever
    // was raised before.
    bs_.RaiseTPL = [](EFI_TPL) -> EFI_TPL {
        FAKEFW_ENTER_VOID("RaiseTPL");
        return TPL_APPLICATION;
    };
    bs_.RestoreTPL = [](EFI_TPL) { FAKEFW_ENTER_VOID("RestoreTPL"); };
    bs_.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("LoadImage");
    };
    bs_.StartImage = [](EFI_HANDLE, UINTN*, CHAR16**) -> EFI_STATUS { FAKEFW_UNSUPPORTED("StartImage"); };
    bs_.Exit = [](EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("Exit"); };
    bs_.UnloadImage = [](EFI_HANDLE) -> EFI_STATUS { FAKEFW_UNSUPPORTED("UnloadImage"); };
    bs_.GetNextMonotonicCount = [](UINT64* count) -> EFI_STATUS {
        FAKEFW_ENTER("GetNextMonotonicCount");
        if (!count) return EFI_INVALID_PARAMETER;
        *count = ++fw().monotonic_;
        return EFI_SUCCESS;
    };
    bs_.SetWatchdogTimer = [](UINTN, UINT64, UINTN, CHAR16*) -> EFI_STATUS {
        FAKEFW_ENTER("SetWatchdogTimer");
        return EFI_SUCCESS;
    };
    bs_.ConnectController = [](EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("ConnectController");
    };
    bs_.CalculateCrc32 = [](VOID* data, UINTN size, UINT32* crc) -> EFI_STATUS {
        FAKEFW_ENTER("CalculateCrc32");
        if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
        // Standard reflected CRC-32, worked out bit by bit: start with all ones, invert at the
        // end. The text 123456789 gives 0xcbf43926.
        uint32_t c = 0xffffffffu;
        auto* p = static_cast<const uint8_t*>(data);
        for (UINTN i = 0; i < size; ++i) {
            c ^= p[i];
            // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        *crc = ~c;
        return EFI_SUCCESS;
    };
    bs_.CopyMem = [](VOID* dst, const VOID* src, UINTN n) {
        FAKEFW_ENTER_VOID("CopyMem");
        // memmove because CopyMem allows overlapping buffers. A zero length skips the call, so the
        // pointers are then not used.
        if (n) std::memmove(dst, src, n);
    };
    bs_.SetMem = [](VOID* buf, UINTN n, UINT8 value) {
        FAKEFW_ENTER_VOID("SetMem");
        if (n) std::memset(buf, value, n);
    };
    bs_.CreateEventEx = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("CreateEventEx");
    };
}

}  // namespace fakefw
