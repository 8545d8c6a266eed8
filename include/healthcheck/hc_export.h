// HC_API marks the names libquolm_healthcheck exports to its host; every
// other name of the library stays hidden.
#ifndef HEALTHCHECK_HC_EXPORT_H
#define HEALTHCHECK_HC_EXPORT_H

#define HC_API __attribute__((visibility("default")))

#endif  // HEALTHCHECK_HC_EXPORT_H
