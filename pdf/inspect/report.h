#pragma once
// The structure report of one document and its records: pages, destinations, actions, outlines,
// fonts, attachments, optional content, annotations, links and form fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pdf/loader/object.h"

namespace folaria::inspect {

using loader::LoaderObjectId;

enum class InspectOpenErrorKind : uint8_t {
  Unreadable = 0,
  PasswordRequired = 1,
  WrongPassword = 2,
  UnsupportedEncryption = 3,
};
struct InspectOpenError {
  InspectOpenErrorKind kind = InspectOpenErrorKind::Unreadable;
  std::string message;  // Unreadable and UnsupportedEncryption only
};
const char* inspect_open_error_kind_name(InspectOpenErrorKind k);

struct InspectPage {
  std::string label;
  std::array<float, 4> box{};
  std::array<float, 2> size{};
  uint16_t rotation = 0;
};

struct DestView {
  enum Kind : uint8_t { XYZ, Fit, FitH, FitV, FitR, Unspecified };
  Kind kind = Unspecified;
  // XYZ: left, top, zoom; FitH: top in [1]; FitV: left in [0]; FitR: left, bottom, right, top.
  std::array<std::optional<float>, 4> values{};
};
struct Destination {
  uint64_t page_index = 0;
  DestView view;
};

struct SetOcgStateEntry {
  uint8_t state = 0;  // 0 ON, 1 OFF, 2 Toggle
  LoaderObjectId group;
};
struct FileActionTarget {
  std::string path;
  // Nothing, a page of the other document with a view, or a named destination.
  std::variant<std::monostate, std::pair<uint64_t, DestView>, std::string> destination;
  bool launch = false;
  uint8_t new_window = 2;  // 0 false, 1 true, 2 not specified
};
struct ActionSummary {
  enum Kind : uint8_t { GoTo, Uri, JavaScript, SetOcgState, FileAction, Other };
  Kind kind = Other;
  Destination destination;                // GoTo
  std::string text;                       // Uri, JavaScript source, Other's kind
  std::vector<SetOcgStateEntry> entries;  // SetOcgState
  bool preserve_rb = true;                // SetOcgState
  FileActionTarget file;                  // FileAction
};

struct OutlineItem {
  std::string title;
  std::optional<Destination> destination;
  std::optional<ActionSummary> action;
  std::optional<std::array<float, 3>> color;
  bool open = false;
  bool italic = false;
  bool bold = false;
  std::vector<OutlineItem> children;
};

struct InspectFont {
  std::string name;
  std::optional<std::string> subtype;
  std::optional<std::string> encoding;
  std::optional<std::string> substitute;
  std::optional<std::string> substitution_reason;
  bool embedded = false;
  bool subset = false;
  // Where the font was first met: "page 3", "form on page 3" or "annotation on page 3".
  std::string used_in;
};

// An embedded file: from the /EmbeddedFiles name tree (with its key) or a file attachment
// annotation (with its page and position).
struct Attachment {
  bool size_known = false;
  int64_t size = 0;
  std::string file_name;
  std::optional<std::string> description;
  bool has_description_entry = false;
  std::optional<std::string> key;
  std::optional<std::pair<uint64_t, uint64_t>> annotation;  // page, position
};

struct PageTransition {
  std::optional<float> duration;
  uint64_t page_index = 0;
  uint32_t direction = 1;  // low 16 bits: 0 none, 1 angle; high 16 bits: the angle
  float transition_duration = 1.0f;
  float scale = 1.0f;
  bool horizontal = true;
  bool inward = true;
  bool opaque_background = false;
  uint8_t style = 255;
};

struct CollectionInfo {
  int64_t state = -1;
  uint64_t initial_document = 0;
  uint8_t view = 0;
};

struct OptionalContentGroup {
  std::string name;
  LoaderObjectId id;
  bool default_visible = true;
  bool visible = true;
};
struct OcOrderEntry {
  std::variant<uint64_t, std::string> entry;  // group index or label
  uint64_t depth = 0;
};

struct AnnotationRecord {
  uint64_t page = 0;
  uint64_t position = 0;
  std::string subtype;
  std::array<float, 4> rect{};
  std::optional<std::array<float, 3>> color;
  std::vector<std::array<float, 8>> quads;
  std::vector<std::array<float, 2>> points;
  std::optional<std::array<float, 4>> callout_rect;
  std::optional<std::pair<std::array<float, 4>, bool>> popup;
  std::optional<std::string> author, contents, modified, name, in_reply_to_name, state, intent;
  std::optional<std::pair<uint64_t, uint64_t>> in_reply_to;
  bool reply_group = false;
  bool locked = false;
  bool no_rotate = false;
  bool fill_sign = false;
};

// A link's target: a destination in this document, or an action summary (a URI, a JavaScript
// source, a remote or launch target, or an action known by its /S name only).
using LinkTarget = std::variant<Destination, ActionSummary>;
struct LinkRecord {
  uint64_t page = 0;
  uint64_t position = 0;
  std::array<float, 4> rect{};
  std::vector<std::array<float, 8>> quads;
  LinkTarget target;
};

enum class FieldKind : uint8_t {
  Text = 0,
  CheckBox = 1,
  RadioButton = 2,
  PushButton = 3,
  ComboBox = 4,
  ListBox = 5,
  Signature = 6,
  Other = 7,
};
struct FormFieldRecord {
  std::optional<uint64_t> page_index;
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> tooltip;
  std::optional<std::array<float, 4>> rect;
  bool has_actions = false;
  FieldKind kind = FieldKind::Other;
  // One of the attached actions is a JavaScript action.
  bool has_javascript = false;
};

enum class XfaMode : uint8_t { Static = 0, Dynamic = 1, None = 2 };

struct InspectReport {
  std::string version;
  uint64_t file_size = 0;
  std::vector<InspectPage> pages;
  bool encrypted = false;
  // The /P permission bits of an encrypted document's /Encrypt dictionary.
  std::optional<uint32_t> permissions;
  std::optional<std::string> info_title, info_author, info_subject, info_keywords, info_creator,
      info_producer;
  std::vector<std::pair<std::string, std::string>> info_custom;
  bool marked = false;
  std::optional<std::string> base_uri;
  std::vector<OutlineItem> outlines;
  bool outlines_truncated = false;
  std::vector<AnnotationRecord> annotations;
  std::vector<LinkRecord> links;
  std::vector<FormFieldRecord> form_fields;
  bool has_javascript = false;
  XfaMode xfa_mode = XfaMode::None;
  std::vector<OptionalContentGroup> optional_content_groups;
  std::vector<std::vector<LoaderObjectId>> oc_radio_groups;
  std::vector<OcOrderEntry> oc_order;
  std::vector<InspectFont> fonts;
  // Distinct image XObjects that the pages' and their forms' resources name.
  uint64_t images = 0;
  std::vector<Attachment> attachments;
  std::vector<PageTransition> page_transitions;
  CollectionInfo collection;
  std::optional<Destination> open_action;
  std::vector<std::string> notes;
};

}  // namespace folaria::inspect
