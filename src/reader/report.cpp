// placeholder: replaced by the real implementation
#include "report.hpp"
