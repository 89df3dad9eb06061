#pragma once

// The tunnel core's C interface. Every text an export returns is UTF-8,
// NUL-terminated, allocated by the core with malloc and released exactly once
// with OrvixFreeString. Argument texts are copied during the call (NULL reads
// as empty); int flags are true when not zero. The exports may be called from
// any thread, also while another export runs.
//
// Replies: "OK", "OK <details>", "ERR <message>" (and, from
// OrvixStartPrepared, "ERR OPERATION_CANCELLED: <message>" when the owned
// operation was stopped), or a JSON document or plain text for the queries.

#ifdef __cplusplus
extern "C" {
#endif

#define ORVIX_EXPORT __attribute__((visibility("default")))

// Owned operations, named by a caller's id of 32 lower-case hex characters.
ORVIX_EXPORT char* OrvixPrepareStart(const char* id, const char* features, int forceV1);
ORVIX_EXPORT char* OrvixPrepareStartWithBlockNotice(const char* id, const char* features,
                                                    int forceV1, const char* configuration);
ORVIX_EXPORT char* OrvixStartPrepared(const char* id, const char* envelope, const char* seed,
                                      const char* roots, const char* adapter);
ORVIX_EXPORT char* OrvixStopOwned(const char* id);
ORVIX_EXPORT char* OrvixBlockNotice(const char* id, const char* request);
ORVIX_EXPORT char* OrvixRenewOwned(const char* id, const char* envelope, const char* roots,
                                   const char* features, int forceV1);

// The legacy operation, without an id.
ORVIX_EXPORT void OrvixSetFeatures(const char* features, int forceV1);
ORVIX_EXPORT char* OrvixStart(const char* envelope, const char* seed, const char* roots,
                              const char* adapter);
ORVIX_EXPORT void OrvixStop(void);
ORVIX_EXPORT char* OrvixRenew(const char* envelope, const char* roots);

// Queries and settings that hold for whatever runs.
ORVIX_EXPORT int OrvixIsRunning(void);
ORVIX_EXPORT int OrvixState(void);
ORVIX_EXPORT char* OrvixStatus(void);
ORVIX_EXPORT char* OrvixDiagnostics(void);
ORVIX_EXPORT char* OrvixQualityMetrics(void);
ORVIX_EXPORT void OrvixClearDiagnostics(void);
ORVIX_EXPORT char* OrvixBlockedEvents(void);
ORVIX_EXPORT void OrvixClearBlockedEvents(void);
ORVIX_EXPORT char* OrvixSetAppRoutes(const char* routes);
ORVIX_EXPORT char* OrvixAppRoutesStatus(void);

// Releases a text returned by an export; NULL is ignored.
ORVIX_EXPORT void OrvixFreeString(char* text);

#ifdef __cplusplus
}
#endif
