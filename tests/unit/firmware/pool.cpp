// Pool: AllocatePool and FreePool, tracked block by block with their memory type.
#include <cstdlib>
#include <cstring>

#include "firmware/service.h"

namespace fakefw {

namespace {
// Models the pool services on top of the C heap. allocate_pool records each block in pool_ with
// its requested size and type, and free_pool accepts just pointers found there, logging others in
// bad_frees_. The Boot Services entries forward to these methods after FAKEFW_ENTER, so an
// injected status returns before the pool is touched.
constexpr uint8_t kPoolFill = 0xaf;  // pool is not cleared by the firmware
}

std::vector<FakeFirmware::PoolBlock> FakeFirmware::pool_blocks() const {
    std::vector<PoolBlock> out;
    for (const void* p : pool_order_) {
        // free_pool leaves pool_order_ alone, so a released pointer can still be listed here and
        // is skipped once pool_ has no entry.
        auto it = pool_.find(p);
        if (it != pool_.end()) out.push_back(it->second);
    }
    return out;
}

const FakeFirmware::PoolBlock* FakeFirmware::pool_block(const void* ptr) const {
    auto it = pool_.find(ptr);
    return it == pool_.end() ? nullptr : &it->second;
}

EFI_STATUS FakeFirmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** out) {
    if (!out) return EFI_INVALID_PARAMETER;
    if (type == EfiConventionalMemory || type == EfiPersistentMemory || type == EfiUnacceptedMemoryType ||
        (type >= EfiMaxMemoryType && type < 0x70000000u))
        return EFI_INVALID_PARAMETER;
    if (size > (uint64_t(1) << 40)) return EFI_OUT_OF_RESOURCES;
    // Exactly `size` bytes, 16-byte aligned: nothing lies between the block's end and the host
    // allocator's own bounds, so under AddressSanitizer even a one-byte overrun is caught.
    void* p = nullptr;
    if (posix_memalign(&p, 16, size) != 0 || !p) return EFI_OUT_OF_RESOURCES;
    std::memset(p, kPoolFill, size);
    pool_[p] = PoolBlock{p, size, type};
    pool_order_.push_back(p);
    *out = p;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(void* buffer) {
    auto it = buffer ? pool_.find(buffer) : pool_.end();
    if (it == pool_.end()) {
        bad_frees_.push_back(buffer);
        return EFI_INVALID_PARAMETER;
    }
    // Poison before release so a use after free reads garbage rather than the old content.
    std::memset(buffer, 0xdf, it->second.size);
    note_released(reinterpret_cast<uint64_t>(buffer), it->second.size);
    pool_.erase(it);
    // The host heap may hand the same address out again: a block is listed once, in the order of
    // its latest allocation.
    std::erase(pool_order_, buffer);
    std::free(buffer);
    return EFI_SUCCESS;
}

void FakeFirmware::release_pool() {
    for (auto& [address, block] : pool_) std::free(block.address);
    pool_.clear();
}

void FakeFirmware::install_pool_services() {
    bs_.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, VOID** out) -> EFI_STATUS {
        FAKEFW_ENTER("AllocatePool");
        return fw().allocate_pool(type, size, out);
    };
    bs_.FreePool = [](VOID* buffer) -> EFI_STATUS {
        FAKEFW_ENTER("FreePool");
        return fw().free_pool(buffer);
    };
}

}  // namespace fakefw
