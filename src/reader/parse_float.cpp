// placeholder: replaced by the real implementation
#include "parse_float.hpp"
