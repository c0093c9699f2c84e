// placeholder: replaced by the real implementation
#include "unicode_tables.hpp"
