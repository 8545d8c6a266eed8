// extract.h: unpacking a component's package from the repository into a
// destination folder. Every entry is checked before anything is written;
// nothing is written outside the destination or through a link in it.
#pragma once

#include <zourelay/zourelay.h>

#include <string>

namespace zourelay {

// Extracts the newest recorded version of the component into destination,
// all or nothing. On failure *detail may say which entry and why (an entry
// refused by the ZIP rules, damage found in the data).
ZOURELAY_Status exportComponent(const std::string &repository, const ZOURELAY_EntityItem &item,
                                const std::string &destination, std::string *detail);

}  // namespace zourelay
