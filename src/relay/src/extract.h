// extract.h: unpacking a component's package from the repository into a
// destination folder. Every entry is checked before anything is written;
// nothing is written outside the destination or through a link in it.
#pragma once

#include <zourelay/zourelay.h>

#include <string>

namespace zourelay {

ZOURELAY_Status exportComponent(const std::string &repository, const ZOURELAY_EntityItem &item,
                                const std::string &destination);

}  // namespace zourelay
