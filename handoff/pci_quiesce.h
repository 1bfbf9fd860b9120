// Stops PCI bus mastering before the final memory map is taken.
#pragma once

namespace zimg {

// Disconnects the drivers of every PCI device off bus 0 that is not a VGA controller, then clears
// Bus Master Enable on every PCI-to-PCI bridge. Failures are logged or passed over.
void quiesce_pci_dma();

}  // namespace zimg
