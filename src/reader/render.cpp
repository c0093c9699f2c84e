// placeholder: replaced by the real implementation
#include "render.hpp"
