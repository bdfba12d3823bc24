// Menu accelerators: the menus' form ("CommandOrControl+Shift+S") read into GTK's.
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

// GTK reports a failed parse by a key of 0. Modifiers without a key give 0 as well, so they are
// refused here too.
bool gtk_reads(const std::string& text) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text.c_str(), &key, &mods);
  return key != 0;
}

// The menus' key names (lower case) and GDK's.
constexpr std::pair<const char*, const char*> kKeyNames[] = {
    {"plus", "plus"},
    {"space", "space"},
    {"tab", "Tab"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"return", "Return"},
    {"enter", "Return"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"printscreen", "Print"},
    {"volumeup", "XF86AudioRaiseVolume"},
    {"volumedown", "XF86AudioLowerVolume"},
    {"volumemute", "XF86AudioMute"},
    {"medianexttrack", "XF86AudioNext"},
    {"mediaprevioustrack", "XF86AudioPrev"},
    {"mediastop", "XF86AudioStop"},
    {"mediaplaypause", "XF86AudioPlay"},
    {"numdec", "KP_Decimal"},
    {"numadd", "KP_Add"},
    {"numsub", "KP_Subtract"},
    {"nummult", "KP_Multiply"},
    {"numdiv", "KP_Divide"},
};

// The modifiers before the key ("Ctrl+Shift") in GTK's form ("<Control><Shift>"); none when one
// is unknown or empty.
std::optional<std::string> gtk_modifiers(std::string_view mod_text) {
  // Flags rather than appended text make order and repeats irrelevant: "Shift+Ctrl+Shift" gives
  // "<Control><Shift>".
  bool control = false, alt = false, shift = false, super = false;
  while (!mod_text.empty()) {
    std::size_t plus = mod_text.find('+');
    std::string m = ascii_lower(mod_text.substr(0, plus));
    mod_text = plus == std::string_view::npos ? std::string_view() : mod_text.substr(plus + 1);
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl")
      control = true;
    else if (m == "alt" || m == "option")
      alt = true;
    else if (m == "shift")
      shift = true;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      super = true;
    else
      return std::nullopt;
    // A "+" with nothing after it would otherwise just end the loop and pass. For "Ctrl++S" the
    // caller hands over "Ctrl+", which is refused here; an empty part further forward falls into
    // the unknown case above.
    if (plus != std::string_view::npos && mod_text.empty()) return std::nullopt;
  }
  return std::string(control ? "<Control>" : "") + (alt ? "<Alt>" : "") + (shift ? "<Shift>" : "") +
         (super ? "<Super>" : "");
}

// GDK's name of the key: one character, a named key, "Num0".."Num9" or "F1".."F24"; null when
// GDK knows none.
const char* gdk_key_name(std::string_view key_text) {
  guint keyval = GDK_KEY_VoidSymbol;
  // GLib returns -1 for invalid and -2 for incomplete UTF-8, so both are ruled out before the
  // length test asks whether this character is the whole text.
  const gunichar first = g_utf8_get_char_validated(key_text.data(), key_text.size());
  const bool one_char = first != static_cast<gunichar>(-1) && first != static_cast<gunichar>(-2) &&
                        g_utf8_next_char(key_text.data()) == key_text.data() + key_text.size();
  if (one_char) {
    // Lower case makes "S" and "s" the same key; Shift comes only from the modifiers.
    keyval = gdk_unicode_to_keyval(g_unichar_tolower(first));
  } else {
    std::string name = ascii_lower(key_text);
    std::string gdk_name;
    for (const auto& [from, to] : kKeyNames)
      if (name == from) gdk_name = to;
    // "Num5" becomes "KP_5", the keypad digit, not the digit in the main row.
    if (gdk_name.empty() && name.size() == 4 && name.rfind("num", 0) == 0 && name[3] >= '0' &&
        name[3] <= '9')
      gdk_name = std::string("KP_") + name[3];
    // Only the first letter is raised, so "f5" and "F5" both give "F5". Other words with an "f"
    // pass here too, and the GDK lookup below decides on them.
    if (gdk_name.empty() && name.size() >= 2 && name[0] == 'f')
      gdk_name = "F" + std::string(key_text.substr(1));
    // Anything else is tried as written, since GDK's names are case-sensitive: "Page_Up" is found
    // this way, "page_up" is not.
    if (gdk_name.empty()) gdk_name = std::string(key_text);
    keyval = gdk_keyval_from_name(gdk_name.c_str());
  }
  // The returned name belongs to GDK and must not be freed.
  return keyval == GDK_KEY_VoidSymbol || keyval == 0 ? nullptr : gdk_keyval_name(keyval);
}

}  // namespace

std::optional<std::string> gtk_accelerator(std::string_view accel) {
  if (accel.empty()) return std::nullopt;
  // GTK's own form ("<Control>p") as it is.
  if (accel.front() == '<') {
    std::string text(accel);
    return gtk_reads(text) ? std::optional<std::string>(text) : std::nullopt;
  }
  // The menus' form: modifiers and one key joined by "+"; the key may be "+" itself.
  std::string_view key_text, mod_text;
  if (accel == "+") {
    // Without this case the split at the last "+" would leave an empty key.
    key_text = accel;
  } else if (accel.size() >= 2 && accel.substr(accel.size() - 2) == "++") {
    // The last "+" is the key and the one before it the joiner: "Ctrl++" gives the key "+" and the
    // modifiers "Ctrl".
    key_text = accel.substr(accel.size() - 1);
    mod_text = accel.substr(0, accel.size() - 2);
  } else {
    // "CommandOrControl+Shift+S" splits into "CommandOrControl+Shift" and "S", and ends up as
    // "<Control><Shift>s".
    std::size_t plus = accel.rfind('+');
    key_text = plus == std::string_view::npos ? accel : accel.substr(plus + 1);
    mod_text = plus == std::string_view::npos ? std::string_view() : accel.substr(0, plus);
  }
  // A text such as "Ctrl+" names no key.
  if (key_text.empty()) return std::nullopt;
  auto mods = gtk_modifiers(mod_text);
  if (!mods) return std::nullopt;
  const char* key_name = gdk_key_name(key_text);
  if (!key_name) return std::nullopt;
  std::string text = *mods + key_name;
  // The composed text is read back by GTK, so a caller gets only accelerators that GTK can parse
  // later.
  return gtk_reads(text) ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace orvanta::shell
