#pragma once

// Page scripts compiled in from src/shell/page_scripts/*.js.
namespace korvel::shell::page_scripts {
extern const char* const kBridge;
extern const char* const kDialog;
extern const char* const kOpener;
}  // namespace korvel::shell::page_scripts
