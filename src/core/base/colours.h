#pragma once

// The colours that widget-free models hand to the windows (status colours,
// the lights, the worker window's source buttons), named by their role. The
// windows' own colours are in ui/kit/theme.h; nothing else spells a colour.

namespace core::colours {

// ---- lights and labels
inline constexpr const char* LIGHT_OK = "#00FF00";  // a reachable service
inline constexpr const char* LIGHT_FAILED = "red";
inline constexpr const char* PERSONA_SET = "#00FF00";  // a persona with an instruction, a learned one
inline constexpr const char* PERSONA_UNSET = "gray";

// ---- the Job Monitor's runs and nodes
inline constexpr const char* MONITOR_SELECTED = "#0066AA";
inline constexpr const char* RUN_COMPLETED = "#004400";
inline constexpr const char* RUN_RUNNING = "#444400";
inline constexpr const char* RUN_CANCELLED = "#440000";
inline constexpr const char* RUN_WITH_ERRORS = "#663300";
inline constexpr const char* RUN_OTHER = "#444";
inline constexpr const char* NODE_WORKING = "#666600";
inline constexpr const char* NODE_DONE = "#005500";
inline constexpr const char* NODE_FAILED = "#550000";
inline constexpr const char* NODE_CANCELLED = "#444";
inline constexpr const char* NODE_WAITING = "#885500";
inline constexpr const char* NODE_PENDING = "#333333";
inline constexpr const char* NODE_OTHER = "#222";

// ---- the worker window's sources
inline constexpr const char* INCOMING_HEADING = "#00CCFF";
inline constexpr const char* CABINET_HEADING = "#FFA500";
inline constexpr const char* INJECT_ON = "#00AA00";
inline constexpr const char* RAG_ON = "#0088AA";
inline constexpr const char* CACHE_ON = "#AA8800";
inline constexpr const char* SOURCE_OFF = "#333";
inline constexpr const char* CACHE_DISABLED = "#222222";
inline constexpr const char* USED_CHILD_BORDER = "#FFA500";

// ---- the Live Writer: its appearance defaults and the highlights of its panes
inline constexpr const char* WRITER_TEXT = "#e0e0e0";
inline constexpr const char* WRITER_CURSOR = "#FFD700";
inline constexpr const char* WRITER_GROUND = "#1e1e1e";
inline constexpr const char* CRITIQUE_HIGHLIGHT = "#4a4a1a";
inline constexpr const char* CRITIQUE_PREVIEW = "#cccccc";
inline constexpr const char* RESEARCH_HIGHLIGHT = "#1a2a4a";
inline constexpr const char* RESEARCH_PREVIEW = "#9fc6ff";

// ---- the entity network's type palette, in its order
inline constexpr const char* ENTITY_TYPE_1 = "#4A90D9";
inline constexpr const char* ENTITY_TYPE_2 = "#7B68EE";
inline constexpr const char* ENTITY_TYPE_3 = "#50C878";
inline constexpr const char* ENTITY_TYPE_4 = "#DAA520";
inline constexpr const char* ENTITY_TYPE_5 = "#CD5C5C";
inline constexpr const char* ENTITY_TYPE_6 = "#20B2AA";
inline constexpr const char* ENTITY_TYPE_7 = "#FF69B4";
inline constexpr const char* ENTITY_TYPE_8 = "#9370DB";
inline constexpr const char* ENTITY_TYPE_9 = "#32CD32";
inline constexpr const char* ENTITY_TYPE_10 = "#FF4500";

// The Live Writer's structure levels (title, headings 1 to 5, body text), its
// outline pane, and its entity tags.
inline constexpr const char* STRUCT_TITLE = "#FF5555";
inline constexpr const char* STRUCT_H1 = "#FFAA00";
inline constexpr const char* STRUCT_H2 = "#FFFF55";
inline constexpr const char* STRUCT_H3 = "#55FF55";
inline constexpr const char* STRUCT_H4 = "#55AAFF";
inline constexpr const char* STRUCT_H5 = "#EE82EE";
inline constexpr const char* STRUCT_NORMAL = "#FFFFFF";
inline constexpr const char* OUTLINE_BACKGROUND = "#1a1a1a";
inline constexpr const char* OUTLINE_HEADER = "#b0b0b0";
inline constexpr const char* ENTITY_PEOPLE = "#4A90D9";
inline constexpr const char* ENTITY_ORGANIZATIONS = "#7B68EE";
inline constexpr const char* ENTITY_PLACES = "#50C878";
inline constexpr const char* ENTITY_OBJECTS = "#DAA520";
inline constexpr const char* ENTITY_EVENTS = "#CD5C5C";

}  // namespace core::colours
