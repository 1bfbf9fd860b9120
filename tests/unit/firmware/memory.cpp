// Memory map and page allocation: AllocatePages, FreePages, GetMemoryMap.
//
// The map is a list of regions in address order. AllocatePages takes pages out of
// EfiConventionalMemory (splitting a region), FreePages turns pages taken that way back into
// conventional memory; the map key changes with each change. AllocateAnyPages and
// AllocateMaxAddress search top-down, as EDK2 does, and pass over soft-reserved
// (EFI_MEMORY_SP) memory; AllocateAddress takes any conventional memory.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "firmware/service.h"

namespace fakefw {

namespace {

constexpr uint8_t kAllocationFill = 0xaf;  // firmware does not clear what it hands out

uint64_t region_end(const FakeFirmware::Region& r) { return r.start + r.pages * EFI_PAGE_SIZE; }

// Free, persistent and unaccepted memory cannot be requested as an allocation's type. Values
// between EfiMaxMemoryType and 0x70000000 are reserved by UEFI; those above are for OEM and OS
// loader use.
bool valid_allocation_type(EFI_MEMORY_TYPE t) {
    if (t == EfiConventionalMemory || t == EfiPersistentMemory || t == EfiUnacceptedMemoryType) return false;
    return t < EfiMaxMemoryType || t >= 0x70000000u;
}

bool free_region(const FakeFirmware::Region& r) { return r.type == EfiConventionalMemory && !r.allocated; }

}  // namespace

void FakeFirmware::add_memory(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type, uint64_t attribute,
                              bool backed) {
    if (start % EFI_PAGE_SIZE != 0 || pages == 0) throw std::invalid_argument("add_memory: unaligned or empty");
    Region r{start, pages, type, attribute, backed, false};
    // Ranges are half-open, so a region may begin exactly where another ends.
    for (const Region& o : regions_)
        if (start < region_end(o) && o.start < region_end(r)) throw std::invalid_argument("add_memory: overlap");
    regions_.push_back(r);
    // The top-down search and the merging of neighbours both rely on regions_ being in address
    // order.
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    ++map_key_;
}

void FakeFirmware::add_backed_memory(EFI_PHYSICAL_ADDRESS start, uint64_t pages, EFI_MEMORY_TYPE type,
                                     uint64_t attribute) {
    size_t bytes = pages * EFI_PAGE_SIZE;
    void* p = mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != start) {
        if (p != MAP_FAILED) munmap(p, bytes);
        // Under AddressSanitizer everything from 0x7fff8000 up to 0x10007fff8000 is its shadow.
        throw std::runtime_error("add_backed_memory: host range not free (fixed ranges belong within "
                                 "0x40000000..0x7fff8000)");
    }
    host_mappings_.push_back({p, bytes});
    add_memory(start, pages, type, attribute, true);
}

EFI_PHYSICAL_ADDRESS FakeFirmware::add_backed_memory_anywhere(uint64_t pages, EFI_MEMORY_TYPE type,
                                                              uint64_t attribute) {
    constexpr size_t kAlign = 0x200000;
    size_t bytes = pages * EFI_PAGE_SIZE;
    // mmap promises only page alignment, so 2 MiB extra is reserved and an aligned block cut from
    // it. With a base of 0x201000 the block starts at 0x400000; 0x1ff000 bytes are released before
    // it and 0x1000 after it.
    void* p = mmap(nullptr, bytes + kAlign, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("add_backed_memory_anywhere: no host memory");
    auto base = reinterpret_cast<uint64_t>(p);
    uint64_t start = (base + kAlign - 1) & ~uint64_t(kAlign - 1);
    if (start > base) munmap(p, start - base);
    uint64_t tail = base + bytes + kAlign - (start + bytes);
    if (tail) munmap(reinterpret_cast<void*>(start + bytes), tail);
    // The reservation was made without access; only the part that is kept becomes readable and
    // writable.
    mprotect(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE);
    host_mappings_.push_back({reinterpret_cast<void*>(start), bytes});
    add_memory(start, pages, type, attribute, true);
    return start;
}

// Returns a merged copy and leaves regions_ as it is. Neighbours join only if type, attribute,
// backing and allocation state all agree, so allocated and unallocated memory of one type stay
// separate entries.
std::vector<FakeFirmware::Region> FakeFirmware::memory_map() const {
    std::vector<Region> out;
    for (const Region& r : regions_) {
        if (!out.empty()) {
            Region& last = out.back();
            if (region_end(last) == r.start && last.type == r.type && last.attribute == r.attribute &&
                last.backed == r.backed && last.allocated == r.allocated) {
                last.pages += r.pages;
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

const FakeFirmware::Region* FakeFirmware::region_at(EFI_PHYSICAL_ADDRESS addr) const {
    for (const Region& r : regions_)
        if (addr >= r.start && addr < region_end(r)) return &r;
    return nullptr;
}

// Steps from region to region instead of page by page, so a range may span several allocations. A
// hole in the map makes it false; zero pages make it true.
bool FakeFirmware::pages_allocated(EFI_PHYSICAL_ADDRESS addr, uint64_t pages) const {
    for (uint64_t a = addr; a < addr + pages * EFI_PAGE_SIZE;) {
        const Region* r = region_at(a);
        if (!r || !r->allocated) return false;
        a = region_end(*r);
    }
    return true;
}

bool FakeFirmware::is_backed(uint64_t addr, uint64_t size) const {
    for (uint64_t a = addr; a < addr + size;) {
        const Region* r = region_at(a);
        if (!r || !r->backed) return false;
        a = region_end(*r);
    }
    return true;
}

// Unlike memory_map, joins touching allocations by type alone, ignoring attribute and backing, so
// two allocations made side by side can appear as one run.
std::vector<FakeFirmware::PageRun> FakeFirmware::allocated_pages() const {
    std::vector<PageRun> out;
    for (const Region& r : regions_) {
        if (!r.allocated) continue;
        if (!out.empty() && out.back().start + out.back().pages * EFI_PAGE_SIZE == r.start &&
            out.back().type == r.type) {
            out.back().pages += r.pages;
            continue;
        }
        out.push_back({r.start, r.pages, r.type});
    }
    return out;
}

namespace {
// Carves [start, start + pages) out of the region list, giving the carved part the new state.
void retype(std::vector<FakeFirmware::Region>& regions, uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type,
            bool allocated) {
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    std::vector<FakeFirmware::Region> out;
    for (const FakeFirmware::Region& r : regions) {
        uint64_t rend = region_end(r);
        if (rend <= start || r.start >= end) {
            out.push_back(r);
            continue;
        }
        // Carving 4 pages at 0x104000 from a 16-page region at 0x100000 leaves a head of 4 pages,
        // the carved 4, and a tail of 8 pages at 0x108000.
        if (r.start < start) {
            FakeFirmware::Region head = r;
            head.pages = (start - r.start) / EFI_PAGE_SIZE;
            out.push_back(head);
        }
        // Copied from the old region so that attribute and backing survive; freed pages can then
        // merge with their former neighbours. A range over several regions gives one such piece
        // for each, and holes are not filled, so callers check coverage first.
        FakeFirmware::Region mid = r;
        mid.start = std::max(r.start, start);
        mid.pages = (std::min(rend, end) - mid.start) / EFI_PAGE_SIZE;
        mid.type = type;
        mid.allocated = allocated;
        out.push_back(mid);
        if (rend > end) {
            FakeFirmware::Region tail = r;
            tail.start = end;
            tail.pages = (rend - end) / EFI_PAGE_SIZE;
            out.push_back(tail);
        }
    }
    // Merge neighbours in the same state so the list stays short.
    std::vector<FakeFirmware::Region> merged;
    for (const FakeFirmware::Region& r : out) {
        if (!merged.empty()) {
            FakeFirmware::Region& l = merged.back();
            if (region_end(l) == r.start && l.type == r.type && l.attribute == r.attribute && l.backed == r.backed &&
                l.allocated == r.allocated) {
                l.pages += r.pages;
                continue;
            }
        }
        merged.push_back(r);
    }
    regions = std::move(merged);
}
}  // namespace

EFI_STATUS FakeFirmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS* out) {
    if (!out || type > AllocateAddress || !valid_allocation_type(mem) || pages == 0) return EFI_INVALID_PARAMETER;
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    // Dividing back reveals a product that wrapped: 2^52 pages of 4 KiB come to 0 bytes, which
    // would otherwise look like a tiny request.
    if (bytes / EFI_PAGE_SIZE != pages) return EFI_OUT_OF_RESOURCES;
    auto range_free = [&](uint64_t start) {
        for (uint64_t a = start; a < start + bytes;) {
            const Region* r = region_at(a);
            if (!r || !free_region(*r)) return false;
            a = region_end(*r);
        }
        return true;
    };

    uint64_t found = 0;
    bool ok = false;
    if (has_forced_address_) {
        // The forced address serves one request and is used up even if its range is not free. It
        // takes the place of the caller's address or limit.
        has_forced_address_ = false;
        if (!range_free(forced_address_)) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
        found = forced_address_;
        ok = true;
    } else if (type == AllocateAddress) {
        if (*out % EFI_PAGE_SIZE != 0) return EFI_NOT_FOUND;
        if (!range_free(*out)) return EFI_NOT_FOUND;
        found = *out;
        ok = true;
    } else {
        uint64_t limit = type == AllocateMaxAddress ? *out : UINT64_MAX;
        // The limit is the highest byte address allowed, so below 0xfff not even page 0 fits.
        if (limit < EFI_PAGE_SIZE - 1) return EFI_NOT_FOUND;
        // Top-down over runs of free memory (adjacent free regions form one run).
        for (size_t i = regions_.size(); i-- > 0 && !ok;) {
            const Region& r = regions_[i];
            if (!free_region(r) || (r.attribute & EFI_MEMORY_SP)) continue;
            uint64_t run_start = r.start;
            // Free regions that differ in attribute or backing stay separate in the list, so the
            // run is extended downwards until a gap, a used region or soft-reserved memory stops
            // it.
            for (size_t j = i; j-- > 0;) {
                const Region& p = regions_[j];
                if (region_end(p) != run_start || !free_region(p) || (p.attribute & EFI_MEMORY_SP)) break;
                run_start = p.start;
            }
            uint64_t top = region_end(r);
            // The limit is inclusive, hence the + 1 before rounding down: 0xffffffff allows a top
            // of 0x100000000, and 0x12345678 one of 0x12345000. UINT64_MAX is left out because
            // adding 1 would wrap to 0.
            if (limit != UINT64_MAX) top = std::min(top, (limit + 1) & ~uint64_t(EFI_PAGE_SIZE - 1));
            if (top > run_start && top - run_start >= bytes) {
                // Takes the highest pages of the run: 2 pages below a top of 0x200000 start at
                // 0x1fe000.
                found = top - bytes;
                ok = true;
            }
        }
        if (!ok) return EFI_OUT_OF_RESOURCES;
    }
    retype(regions_, found, pages, mem, true);
    ++map_key_;
    // Only backed memory has host pages behind its address; writing to any other region would
    // touch memory the model does not own.
    if (is_backed(found, bytes)) std::memset(reinterpret_cast<void*>(found), kAllocationFill, bytes);
    // Must come before *out is overwritten, since the log keeps both the address asked for and the
    // one given. Failed requests returned earlier and are not logged.
    page_calls_.push_back({true, type, mem, *out, pages, found});
    *out = found;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
    // A release that gives nothing back is the caller's fault (pages freed twice, or never
    // taken): it is recorded for the leak check, as a bad FreePool is.
    const EFI_STATUS refused = addr % EFI_PAGE_SIZE != 0 || pages == 0 ? EFI_INVALID_PARAMETER
                               : !pages_allocated(addr, pages)             ? EFI_NOT_FOUND
                                                                           : EFI_SUCCESS;
    if (refused != EFI_SUCCESS) {
        bad_page_releases_.push_back({addr, pages});
        return refused;
    }
    retype(regions_, addr, pages, EfiConventionalMemory, false);
    ++map_key_;
    page_calls_.push_back({false, 0, 0, addr, pages, 0});
    note_released(addr, pages * EFI_PAGE_SIZE);
    return EFI_SUCCESS;
}

// Serves the usual two-step use: a first call with a small size learns the space needed, a second
// fetches the map. A change to the map in between can raise the need again, so callers should
// allow some slack.
EFI_STATUS FakeFirmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                                        UINT32* dver) {
    if (!size) return EFI_INVALID_PARAMETER;
    std::vector<Region> regions = memory_map();
    UINTN needed = regions.size() * descriptor_size_;
    // Answered before the size check, so that a caller whose buffer is too small also learns the
    // descriptor size and version.
    if (dsize) *dsize = descriptor_size_;
    if (dver) *dver = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Checked only once the size suffices, which lets a sizing call pass a null map and key.
    if (!map || !key || !dsize || !dver) return EFI_INVALID_PARAMETER;
    auto* out = reinterpret_cast<uint8_t*>(map);
    // Clears the padding too, as descriptor_size_ may exceed the structure.
    std::memset(out, 0, needed);
    for (size_t i = 0; i < regions.size(); ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = regions[i].type;
        d.PhysicalStart = regions[i].start;
        d.VirtualStart = 0;
        d.NumberOfPages = regions[i].pages;
        d.Attribute = regions[i].attribute;
        // Entries lie descriptor_size_ apart, not sizeof d: at 48 bytes, entry 2 starts at byte
        // 96. Callers must step by the size reported to them.
        std::memcpy(out + i * descriptor_size_, &d, sizeof d);
    }
    *size = needed;
    *key = map_key_;
    return EFI_SUCCESS;
}

// Boot services receive no object pointer, so these functions reach the model through fw().
void FakeFirmware::install_memory_services() {
    bs_.AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* out) -> EFI_STATUS {
        FAKEFW_ENTER("AllocatePages");
        return fw().allocate_pages(type, mem, pages, out);
    };
    bs_.FreePages = [](EFI_PHYSICAL_ADDRESS addr, UINTN pages) -> EFI_STATUS {
        FAKEFW_ENTER("FreePages");
        return fw().free_pages(addr, pages);
    };
    bs_.GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                          UINT32* dver) -> EFI_STATUS {
        FAKEFW_ENTER("GetMemoryMap");
        return fw().get_memory_map(size, map, key, dsize, dver);
    };
}

}  // namespace fakefw
