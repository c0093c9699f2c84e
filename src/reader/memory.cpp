// placeholder: replaced by the real implementation
#include "memory.hpp"
