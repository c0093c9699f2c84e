// Linked into the module only by scripts/test-leak-check.sh, to show that the leak-checked Python
// run fails on a block the module's own code allocates and loses: the block is lost while the
// module loads, with the module as the allocation's caller, as a real leak of the reader would be.
#include <cstdlib>

namespace {

void* volatile lost_block = nullptr;

struct PlantedLeak {
  PlantedLeak() {
    lost_block = std::malloc(4096);
    lost_block = nullptr;
  }
} planted_leak;

}  // namespace
