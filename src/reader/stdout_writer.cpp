// placeholder: replaced by the real implementation
#include "stdout_writer.hpp"
