// nqa_core/nqa_core.h
//
// Purpose: the whole interface of the core library libnqa_core.so (namespace
// NqaCore): the DOM, agent events, the Lua interpreter, the thread base,
// logging, SQLite start-up, ZIP extraction and process helpers. Ownership and
// thread-safety are stated in each header.
#pragma once

#include "nqa_core/agent_event.h"
#include "nqa_core/dom.h"
#include "nqa_core/log.h"
#include "nqa_core/lua_interpreter.h"
#include "nqa_core/runnable.h"
#include "nqa_core/sqlite.h"
#include "nqa_core/system.h"
#include "nqa_core/unzip.h"
