// HC_API marks the names libquolm_healthcheck exports to its host; every
// other name of the library stays hidden.
#ifndef HEALTHCHECK_HC_EXPORT_H
#define HEALTHCHECK_HC_EXPORT_H

#define HC_API __attribute__((visibility("default")))
// For members of an exported class that only the library itself calls.
#define HC_LOCAL __attribute__((visibility("hidden")))

#endif  // HEALTHCHECK_HC_EXPORT_H
