// nqa_core/agent_event.h
//
// Purpose: the agent event record that plugin passes and Lua code hand to
// CDom::AgentEventWrite, and XMLObject, the base that remembers which of a
// record's fields have been set (unset fields are stored as NULL).
//
// Ownership: plain value objects owned by whoever creates them; the DOM copies
// what it needs during AgentEventWrite and keeps no pointer to the record.
//
// Thread-safety: none of its own; one record is used by one thread at a time.
#pragma once

#include <cstdint>
#include <set>

#include <wx/string.h>

#include "nqa_core/export.h"

namespace NqaCore {

// Records which attributes (member fields, identified by their address) are
// null, that is not set. Derived classes register their fields as null in
// their constructor; a writer marks a field present after assigning it.
class NQA_CORE_API XMLObject {
 public:
  XMLObject() = default;
  virtual ~XMLObject();
  // Not copyable: the null set holds addresses of this object's own fields.
  XMLObject(const XMLObject& other) = delete;
  XMLObject& operator=(const XMLObject& other) = delete;

  // Marks the field at `field` (the address of a member of this object) null
  // (isNull true) or present (isNull false).
  void SetAttributeNull(const void* field, bool isNull);
  // True when the field at `field` is null. Fields never registered are present.
  bool IsAttributeNull(const void* field) const;

 private:
  std::set<const void*> m_nullAttributes;
};

// Severities stored with an agent event (ToSeverity maps wxLog levels onto them).
enum AgentEventSeverity : int32_t {
  kSeverityInformation = 0,  // wxLOG_Message, wxLOG_Status, wxLOG_Info and finer (3 and above)
  kSeverityWarning = 1,      // wxLOG_Warning (2)
  kSeverityError = 2,        // wxLOG_Error (1)
  kSeverityCritical = 3,     // wxLOG_FatalError (0)
};

// One agent event. All five fields start null; assign a field, then call
// SetAttributeNull(&field, false).
class NQA_CORE_API CAgentEvent : public XMLObject {
 public:
  CAgentEvent();
  ~CAgentEvent() override;

  // wxLog level (unsigned long in wxBase) -> AgentEventSeverity: 5 (success,
  // information) gives kSeverityInformation, 2 (failure, warning) kSeverityWarning.
  static int32_t ToSeverity(unsigned long logLevel);

  wxString m_description;    // free text, e.g. "plugin|package|/path/package"
  int32_t m_eventNumber = 0;  // e.g. 5101
  int32_t m_severity = 0;     // an AgentEventSeverity
  int32_t m_timeSeconds = 0;  // seconds since the epoch
  int64_t m_timeMillis = 0;   // milliseconds since the epoch
};

}  // namespace NqaCore
