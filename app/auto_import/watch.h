#pragma once
// Watching folders: the handling of a batch of new files (filters, matching, the service's
// classification, the found list, the UI event and the desktop notification) and the watcher
// thread that feeds it once files have been quiet for three seconds.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auto_import/detect.h"
#include "app/auto_import/found_store.h"
#include "app/auto_import/profiles.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/text_rules.h"
#include "app/core/app_handle.h"

namespace orvanta::auto_import {

// The UI's notification texts.
struct Copy {
  std::string title, body, titleMany, bodyMany;
};
// NotificationCopySlot.
void set_notification_copy(const Copy& c);
std::optional<Copy> notification_copy();

// Every placeholder is filled in one pass, so text that a value brings in stays as it is.
std::string auto_import_fill_template(std::string_view tpl, std::uint64_t count, const Found& f);
bool auto_import_apply_server_id(const std::map<std::string, std::string>& ids, Found& f);
void auto_import_count_terms(DocCounts& counts, const TokenSet& tokens);
void auto_import_watch_event(const std::shared_ptr<AppHandle>& app, std::vector<ScannedFile> batch,
                             const DocCounts& counts, bool enabled, bool autoAdd);

// The watcher.
void auto_import_watch_apply(const std::shared_ptr<AppHandle>& app);
void auto_import_watch_stop();
// Whether WatcherSlot holds a watcher.
bool auto_import_watch_running();
// Live watcher threads.
int auto_import_watcher_threads();

}  // namespace orvanta::auto_import
