/*
 * Tracks which attributes are null in a set keyed by field address, so a field absent from the set
 * counts as not null. A new agent event starts with its five attributes marked null.
 */
#include "nqa_core/agent_event.h"

namespace NqaCore {

XMLObject::~XMLObject() = default;

void XMLObject::SetAttributeNull(const void* field, bool isNull) {
  if (isNull)
    m_nullAttributes.insert(field);
  else
    m_nullAttributes.erase(field);
}

bool XMLObject::IsAttributeNull(const void* field) const { return m_nullAttributes.count(field) != 0; }

CAgentEvent::CAgentEvent() {
  SetAttributeNull(&m_description, true);
  SetAttributeNull(&m_eventNumber, true);
  SetAttributeNull(&m_severity, true);
  SetAttributeNull(&m_timeSeconds, true);
  SetAttributeNull(&m_timeMillis, true);
}

CAgentEvent::~CAgentEvent() = default;

// Levels from 3 up all become information; 2, for example, gives warning.
int32_t CAgentEvent::ToSeverity(unsigned long logLevel) {
  switch (logLevel) {
    case 0: return kSeverityCritical;
    case 1: return kSeverityError;
    case 2: return kSeverityWarning;
    default: return kSeverityInformation;
  }
}

}  // namespace NqaCore
