// A model of UEFI firmware for host unit tests: Boot Services, Runtime Services, the system
// table, a memory map with a page allocator, pool, configuration tables, a variable store, a
// protocol database with the image handle, ConIn/ConOut and events on a virtual clock.
//
// Use:
//     fakefw::FakeFirmware fw;                       // one instance at a time
//     fw.add_backed_memory(0x40000000, 0x4000);      // 64 MiB of real host memory at 0x40000000
//     fw.set_load_options(u"initrd=a.img quiet");
//     zimg::system_table = fw.system_table();        // or call the entry with fw.image_handle()
//     ...
//     EXPECT_EQ(fw.leak_report(), "");               // every test ends with the leak check
//
// Every service installed in the tables is a plain function that finds the model through
// FakeFirmware::current. Each call of a service is counted under its UEFI name ("AllocatePool",
// "GetVariable", protocol members as "RNG.GetRNG", ...), appended to call_log(), and may be made
// to fail with fail() (a service with outputs also with fail_and_write()). Services the model
// does not implement answer EFI_UNSUPPORTED and are counted like the others. Setup helpers of
// this class (add_memory, set_variable, install, ...) are not services: they are not counted
// and cannot fail.
//
// Memory is either backed (real host memory, mapped at exactly the addresses the map shows, so
// the stub can write where AllocatePages points it) or symbolic (addresses only: the stub may
// allocate and free there but must not touch the bytes).
//
// Protocol models, one header each, installed by constructing them with the firmware:
// fake_rng.h, fake_tcg2.h (and event_log.h to build logs), fake_cc_measurement.h,
// fake_memory_attribute.h, fake_pci_io.h, fake_file_system.h (volumes, files, device path from
// text), fake_load_file2.h, fake_smbios.h, fake_graphics_output.h (GOP and EDID).
// Device-tree, RT-properties and other tables: install_table_bytes().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zimg/efi.h"

namespace fakefw {

std::string to_utf8(const std::u16string& text);
std::u16string to_utf16(const std::string& utf8);

// A GUID as a comparable key.
struct GuidKey {
    uint8_t bytes[16];
    explicit GuidKey(const EFI_GUID& g);
    bool operator<(const GuidKey& o) const;
    bool operator==(const GuidKey& o) const;
};

class FakeFirmware {
public:
    // The instance the installed services work on: set by the constructor, cleared by the
    // destructor. Only one FakeFirmware may exist at a time.
    static FakeFirmware* current;

    FakeFirmware();
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware&) = delete;
    FakeFirmware& operator=(const FakeFirmware&) = delete;

    EFI_SYSTEM_TABLE* system_table() { return &st_; }
    EFI_BOOT_SERVICES* boot_services() { return &bs_; }
    EFI_RUNTIME_SERVICES* runtime_services() { return &rt_; }

    // ---- Calls and failure injection (fake_firmware.cpp) ----
    // The nth call of `service` made after this point (1 = the next one) answers `status` and
    // does nothing else. Several rules may be given for one service.
    void fail(const std::string& service, unsigned nth, EFI_STATUS status);
    // Every call of `service` from now on answers `status`.
    void fail_always(const std::string& service, EFI_STATUS status);
    // The nth call of `service` made after this point does its work, writing its outputs, and
    // still answers `status`: firmware that fills in a result and then reports a failure (or
    // a success it should not). Only services with outputs take it (those entered through
    // serve() in service.h); on any other the rule fails the test.
    void fail_and_write(const std::string& service, unsigned nth, EFI_STATUS status);
    // Runs `hook` just before the nth call of `service` made after this point does its work
    // (after counting, before any injected failure is applied). The hook may change the model,
    // e.g. add memory so that the map grows before ExitBootServices.
    void before(const std::string& service, unsigned nth, std::function<void()> hook);
    // Number of calls of `service` since construction (failed and unsupported ones included).
    unsigned calls(const std::string& service) const;
    // Every service call in order, by name. CopyMem and SetMem are counted but not logged.
    const std::vector<std::string>& call_log() const { return call_log_; }
    // Services reached that the model does not implement, by name, in call order.
    const std::vector<std::string>& unsupported_calls() const { return unsupported_; }

    // Called by every installed service: counts, logs, runs hooks; returns true with *status
    // set when an injected failure applies. For protocol models in this folder. A service that
    // can write its outputs before failing passes status_after_work: a fail_and_write() rule
    // then sets it instead, for the service to answer once its work is done.
    bool enter(const char* service, EFI_STATUS* status, std::optional<EFI_STATUS>* status_after_work = nullptr);

    // ---- Memory map and pages (memory.cpp) ----
    struct Region {
        EFI_PHYSICAL_ADDRESS start;
        uint64_t pages;
        EFI_MEMORY_TYPE type;
        uint64_t attribute;
        bool backed;
        bool allocated;  // taken with AllocatePages (and not yet freed)
    };
    // Adds a region to the map. Regions must not overlap. Conventional memory is what
    // AllocatePages hands out. Attribute defaults to EFI_MEMORY_WB.
    void add_memory(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type = EfiConventionalMemory,
                    uint64_t attribute = EFI_MEMORY_WB, bool backed = false);
    // Backed memory at exactly `start` (mapped with MAP_FIXED_NOREPLACE; start must be page
    // aligned and the host range free). Keep fixed ranges within 0x40000000..0x7fff8000: above
    // it, up to 0x10007fff8000, AddressSanitizer keeps its shadow memory.
    void add_backed_memory(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type = EfiConventionalMemory,
                           uint64_t attribute = EFI_MEMORY_WB);
    // Backed memory wherever the host has room (2 MiB aligned); returns its start.
    EFI_PHYSICAL_ADDRESS add_backed_memory_anywhere(uint64_t pages, EFI_MEMORY_TYPE type = EfiConventionalMemory,
                                                    uint64_t attribute = EFI_MEMORY_WB);
    // Descriptor stride reported by GetMemoryMap (default 48, as on AAVMF; at least 40).
    void set_descriptor_size(uint64_t size) { descriptor_size_ = size; }
    uint64_t descriptor_size() const { return descriptor_size_; }
    // The map as GetMemoryMap reports it (adjacent equal regions merged), in address order.
    std::vector<Region> memory_map() const;
    // The key GetMemoryMap reports now; it changes with every change of the map.
    UINTN map_key() const { return map_key_; }
    // Changes the map key as if the firmware had changed the map behind the caller's back.
    void touch_memory_map() { ++map_key_; }
    // Whether InstallConfigurationTable changes the map key (as firmware that grows its table
    // array from pool may). Default false.
    void set_table_install_changes_map(bool on) { table_install_changes_map_ = on; }
    // The region containing addr, or nullptr.
    const Region* region_at(EFI_PHYSICAL_ADDRESS addr) const;
    // True when [addr, addr + size) is entirely allocated with AllocatePages.
    bool pages_allocated(EFI_PHYSICAL_ADDRESS addr, uint64_t pages) const;
    // True when [addr, addr + size) lies in backed memory (so it may be read or written).
    bool is_backed(uint64_t addr, uint64_t size) const;
    // Pages still taken with AllocatePages, merged into runs: {start, pages, type}.
    struct PageRun {
        EFI_PHYSICAL_ADDRESS start;
        uint64_t pages;
        EFI_MEMORY_TYPE type;
    };
    std::vector<PageRun> allocated_pages() const;
    // Every AllocatePages/FreePages call that succeeded, in order (for exact trimming checks).
    struct PageCall {
        bool allocate;
        EFI_ALLOCATE_TYPE alloc_type;  // allocate only
        EFI_MEMORY_TYPE memory_type;   // allocate only
        EFI_PHYSICAL_ADDRESS address;  // the limit or address passed in (allocate), the address freed
        uint64_t pages;
        EFI_PHYSICAL_ADDRESS result;  // allocate only: the address handed out
    };
    const std::vector<PageCall>& page_calls() const { return page_calls_; }
    // FreePages calls that gave nothing back: a range not wholly taken with AllocatePages
    // (pages freed twice, or never taken), an unaligned address or no pages.
    struct PageRelease {
        EFI_PHYSICAL_ADDRESS address;
        uint64_t pages;
    };
    const std::vector<PageRelease>& bad_page_releases() const { return bad_page_releases_; }
    // Makes the next AllocatePages answer exactly `address` (when it is free), whatever the
    // allocation type: lets a test choose where the firmware puts an allocation.
    void place_next_allocation(EFI_PHYSICAL_ADDRESS address) { forced_address_ = address; has_forced_address_ = true; }

    // ---- Pool (pool.cpp) ----
    struct PoolBlock {
        void* address;
        uint64_t size;
        EFI_MEMORY_TYPE type;
    };
    // Pool blocks come from the host heap, exactly the size asked for, 16-byte aligned, filled
    // with 0xAF (pool is not cleared). Blocks still live when the firmware is destroyed (what
    // the stub leaves for the kernel) are given back to the host then. Live blocks in
    // allocation order:
    std::vector<PoolBlock> pool_blocks() const;
    // The live block starting at ptr, or nullptr.
    const PoolBlock* pool_block(const void* ptr) const;
    // FreePool calls with a pointer that was not a live block (double or stray frees).
    const std::vector<const void*>& bad_frees() const { return bad_frees_; }

    // ---- Leak check (fake_firmware.cpp) ----
    // Lists live pool blocks, pages taken with AllocatePages, events not closed, bad frees of
    // pool and pages, and configuration tables left over memory that is no longer taken; ""
    // when there are none. Memory the kernel is meant to keep (published tables, the kernel
    // image) is passed over with keep_pool()/keep_pages() first, or by counting installed
    // tables out.
    std::string leak_report(bool count_installed_tables = true) const;
    void keep_pool(const void* ptr);
    void keep_pages(EFI_PHYSICAL_ADDRESS start, uint64_t pages);
    // Protocol models add their own checks (files left open, ...); each returns "" when clean.
    // A model removes its check with the id when it is destroyed.
    int add_leak_check(std::function<std::string()> check) {
        leak_checks_[++leak_check_id_] = std::move(check);
        return leak_check_id_;
    }
    void remove_leak_check(int id) { leak_checks_.erase(id); }

    // ---- Configuration tables (configuration_tables.cpp) ----
    // A table installed through InstallConfigurationTable must point at a live pool block or at
    // pages taken with AllocatePages, and no table may stay installed over pool or pages given
    // back: the leak check lists both. Tables set up with the helpers below may point at the
    // test's own memory.
    // Installs, replaces or (table nullptr) removes, as a setup step (not counted).
    void set_configuration_table(const EFI_GUID& guid, void* table);
    // Copies bytes into a test-owned buffer and installs it (device tree, RT properties, ...);
    // returns the installed copy, which lives as long as the firmware.
    void* install_table_bytes(const EFI_GUID& guid, const std::vector<uint8_t>& bytes);
    // The installed table under guid, or nullptr; and whether an entry exists at all.
    void* configuration_table(const EFI_GUID& guid) const;
    bool has_configuration_table(const EFI_GUID& guid) const;
    size_t configuration_table_count() const { return tables_.size(); }

    // ---- Variables (variables.cpp) ----
    struct Variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      std::vector<uint8_t> data);
    // nullptr when absent.
    const Variable* variable(const std::u16string& name, const EFI_GUID& guid) const;

    // ---- Protocol database (protocols.cpp) ----
    // Creates an empty handle (for a device, volume, GOP, ...).
    EFI_HANDLE new_handle();
    // Installs interface on handle (a new handle when handle is nullptr); returns the handle.
    EFI_HANDLE install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    void uninstall(EFI_HANDLE handle, const EFI_GUID& guid);
    // The interface of guid on handle, or nullptr.
    void* interface(EFI_HANDLE handle, const EFI_GUID& guid) const;
    bool handle_exists(EFI_HANDLE handle) const;
    // Installs a device path protocol (bytes of a whole path, end node included) on handle;
    // returns the installed copy.
    EFI_DEVICE_PATH_PROTOCOL* set_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path);
    // DisconnectController calls that succeeded, by controller handle, in order.
    const std::vector<EFI_HANDLE>& disconnected() const { return disconnected_; }

    // The image handle carries EFI_LOADED_IMAGE_PROTOCOL (Revision 0x1000, SystemTable set).
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }
    // Load options as UTF-16 text; a NUL unit is appended unless nul is false. Size in bytes.
    void set_load_options(const std::u16string& text, bool nul = true);
    // Load options as raw bytes of any size (odd sizes included).
    void set_load_options_bytes(const std::vector<uint8_t>& bytes);

    // ---- Console (console.cpp) ----
    // Each OutputString call (ConOut and StdErr alike), as the UTF-16 text up to its NUL.
    const std::vector<std::u16string>& console_pieces() const { return console_pieces_; }
    // All pieces joined, as UTF-8 (CR LF stays CR LF).
    std::string console_text() const;
    // The same with every CR LF turned into LF, for readable expectations.
    std::string console_lines() const;
    void clear_console() { console_pieces_.clear(); }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out() { return &con_out_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in() { return &con_in_; }
    EFI_HANDLE console_out_handle() const { return con_out_handle_; }
    // Scripts a key that becomes readable once the virtual clock reaches at_100ns.
    void push_key(CHAR16 unicode_char, UINT16 scan_code = 0, uint64_t at_100ns = 0);
    size_t keys_left() const { return keys_.size(); }

    // ---- Events, timers and the virtual clock (events.cpp) ----
    // Virtual time in 100 ns units; Stall and WaitForEvent advance it, nothing sleeps.
    uint64_t now_100ns() const { return clock_; }
    void advance_clock(uint64_t ticks_100ns);
    size_t open_events() const { return events_.size(); }
    // Total microseconds passed to Stall.
    uint64_t stalled_us() const { return stalled_us_; }

    // ---- ExitBootServices (exit_boot_services.cpp) ----
    // Whether ExitBootServices succeeded; after that BootServices, ConIn, ConOut, StdErr and
    // their handles are NULL in the system table, as on real firmware.
    bool boot_services_exited() const { return exited_; }
    // The map keys passed to ExitBootServices, in order.
    const std::vector<UINTN>& exit_keys() const { return exit_keys_; }

    // ---- Runtime services (runtime.cpp) ----
    struct VirtualMapCall {
        UINTN memory_map_size;
        UINTN descriptor_size;
        UINT32 descriptor_version;
        std::vector<uint8_t> map;  // copy of the descriptors passed in
        const void* map_address;
    };
    const std::vector<VirtualMapCall>& virtual_map_calls() const { return virtual_map_calls_; }
    // Status SetVirtualAddressMap answers (default EFI_SUCCESS); fail() works as well.
    void set_virtual_address_map_status(EFI_STATUS s) { virtual_map_status_ = s; }
    // Variable writes through Runtime Services SetVariable, in order (deletions included).
    struct SetVariableCall {
        std::u16string name;
        GuidKey guid;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    const std::vector<SetVariableCall>& set_variable_calls() const { return set_variable_calls_; }

    // ---- Internals shared by the service files ----
    struct Handle {
        std::vector<std::pair<GuidKey, void*>> protocols;
    };
    struct Event {
        uint32_t type;
        EFI_TPL tpl;
        EFI_EVENT_NOTIFY notify;
        void* context;
        bool signaled = false;
        bool timer_armed = false;
        uint64_t trigger = 0;
        uint64_t period = 0;
        bool is_wait_for_key = false;
    };
    struct Key {
        EFI_INPUT_KEY key;
        uint64_t at;
    };
    struct FailRule {
        unsigned at_call;  // absolute call number that fails (0 = every call)
        EFI_STATUS status;
        bool after_work = false;  // fail_and_write(): the call does its work first
    };
    struct Hook {
        unsigned at_call;
        std::function<void()> fn;
    };
    struct ServiceStats {
        unsigned calls = 0;
        std::vector<FailRule> fails;
        std::vector<Hook> hooks;
    };

    // memory.cpp
    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS* out);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages);
    EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize, UINT32* dver);
    // pool.cpp
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** out);
    EFI_STATUS free_pool(void* buffer);
    void release_pool();  // frees every live block (destructor)
    // configuration_tables.cpp
    EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table, bool by_service);
    void sync_tables();
    // Marks the installed tables that point into [start, start + size), which was just given back.
    void note_released(uint64_t start, uint64_t size);
    std::string table_report() const;
    // variables.cpp
    EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size, void* data);
    EFI_STATUS set_variable_service(const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                                    const void* data);
    EFI_STATUS get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* guid);
    // protocols.cpp
    Handle* find_handle(EFI_HANDLE h) const;
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid) const;
    // events.cpp
    Event* find_event(EFI_EVENT e) const;
    void fire_due_timers();
    bool event_ready(Event* e);
    uint64_t next_wakeup() const;  // UINT64_MAX when nothing is scheduled
    EFI_EVENT wait_for_key_event() const { return wait_for_key_; }
    bool key_ready() const;
    // exit_boot_services.cpp
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);

    // Service tables, filled by the files that implement each group.
    void install_memory_services();
    void install_pool_services();
    void install_table_services();
    void install_variable_services();
    void install_protocol_services();
    void install_console();
    void install_event_services();
    void install_exit_services();
    void install_runtime_services();
    void install_misc_services();

    // State (public for the service files; tests use the accessors above).
    EFI_SYSTEM_TABLE st_{};
    EFI_BOOT_SERVICES bs_{};
    EFI_RUNTIME_SERVICES rt_{};
    std::map<std::string, ServiceStats, std::less<>> stats_;
    std::vector<std::string> call_log_;
    std::vector<std::string> unsupported_;
    std::map<int, std::function<std::string()>> leak_checks_;
    int leak_check_id_ = 0;

    std::vector<Region> regions_;  // sorted by start, never merged (merging happens on report)
    std::vector<std::pair<void*, size_t>> host_mappings_;
    uint64_t descriptor_size_ = 48;
    UINTN map_key_ = 1;
    bool table_install_changes_map_ = false;
    std::vector<PageCall> page_calls_;
    EFI_PHYSICAL_ADDRESS forced_address_ = 0;
    bool has_forced_address_ = false;
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> kept_pages_;
    std::vector<PageRelease> bad_page_releases_;

    std::map<const void*, PoolBlock> pool_;
    std::vector<const void*> pool_order_;
    std::vector<const void*> bad_frees_;
    std::vector<const void*> kept_pool_;

    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    struct TableState {
        bool by_service;  // installed through InstallConfigurationTable, not set up by the test
        bool released;    // the memory it points at was given back while it stayed installed
    };
    std::vector<TableState> table_states_;  // one per entry of tables_
    std::vector<std::unique_ptr<std::vector<uint8_t>>> table_storage_;

    std::map<std::pair<std::u16string, GuidKey>, Variable> variables_;
    std::vector<SetVariableCall> set_variable_calls_;

    std::vector<std::unique_ptr<Handle>> handles_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> device_paths_;
    std::vector<EFI_HANDLE> disconnected_;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::vector<uint8_t> load_options_;

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    EFI_HANDLE con_out_handle_ = nullptr;
    EFI_HANDLE con_in_handle_ = nullptr;
    std::vector<std::u16string> console_pieces_;
    std::vector<Key> keys_;

    std::map<EFI_EVENT, std::unique_ptr<Event>> events_;
    EFI_EVENT wait_for_key_ = nullptr;  // owned by the firmware, not counted as open
    std::unique_ptr<Event> wait_for_key_storage_;
    uint64_t clock_ = 0;
    uint64_t stalled_us_ = 0;
    uint64_t monotonic_ = 0;

    bool exited_ = false;
    std::vector<UINTN> exit_keys_;

    std::vector<VirtualMapCall> virtual_map_calls_;
    EFI_STATUS virtual_map_status_ = EFI_SUCCESS;
};

// Builds device-path bytes for tests and models.
namespace device_path {
std::vector<uint8_t> end();
std::vector<uint8_t> vendor_media(const EFI_GUID& guid);
std::vector<uint8_t> file_path(const std::u16string& name);
// Any node: type, subtype and payload.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload);
// Concatenates nodes and appends the end node.
std::vector<uint8_t> path(const std::vector<std::vector<uint8_t>>& nodes);
// Size in bytes of a whole path up to and including its end node.
size_t size(const EFI_DEVICE_PATH_PROTOCOL* path);
}  // namespace device_path

}  // namespace fakefw
