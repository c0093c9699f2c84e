// placeholder: replaced by the real implementation
#include "failure.hpp"
