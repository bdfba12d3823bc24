/*
 * Decrypts a loaded PDF in place, so that later code can read it as a plain one. The setup gathers
 * the raw text of the objects, finds a password that fits, derives the file key, then parses and
 * decrypts the objects and finally unpacks the object streams. The order matters: stream lengths
 * need the parsed objects, decryption needs the full stream bytes, and object streams can be
 * unpacked only once decrypted. The encryption state is filled in before the worker threads start
 * decrypting and is only read by them.
 */
#include "pdf/loader/decrypt.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "pdf/loader/crypt_filters.h"
#include "pdf/loader/filters.h"
#include "pdf/loader/load.h"
#include "pdf/loader/parser.h"
#include "pdf/loader/queries.h"
#include "pdf/loader/security.h"

namespace folaria::loader {

namespace {

// By ISO 32000-1 (Table 20) an absent /StmF or /StrF means Identity, and so does the name
// Identity when /CF does not define it; other names that /CF lacks fall back to RC4.
std::shared_ptr<const LoaderCryptFilter> select(const LoaderEncryptionState& s,
                                                const std::string& name) {
  // Before version 4 there are no named filters, so the name is ignored. From version 4 on, a name
  // defined in /CF wins, even when that name is Identity.
  if (s.parameters.version < 4) return loader_rc4_crypt_filter();
  auto it = s.crypt_filters.find(name);
  if (it != s.crypt_filters.end()) return it->second;
  if (name.empty() || name == "Identity") return loader_identity_crypt_filter();
  return loader_rc4_crypt_filter();
}

// Replaces data only on success; after an error the caller still has the bytes it passed in.
std::optional<DecryptionError> apply(const LoaderCryptFilter& f, const LoaderEncryptionState& s,
                                     uint32_t n, uint16_t g, std::string& data) {
  const SecretBytes key = f.compute_key(s.file_key.view(), n, g);
  LoaderCryptResult r = f.decrypt(key.view(), data);
  if (auto* e = std::get_if<DecryptionError>(&r)) return *e;
  data = std::move(std::get<std::string>(r));
  return std::nullopt;
}

bool is_metadata(const LoaderDictionary& d) {
  auto t = loader_dict_type_name(d);
  return t && *t == "Metadata";
}

}  // namespace

// Decrypts the object and what is nested directly in it. n and g stay those of the enclosing
// indirect object throughout: a string in an array in object 12 0 uses the key of 12 0. It must
// run once per object, since a second pass would treat plaintext as ciphertext. An error stops the
// walk, leaving earlier elements decrypted.
std::optional<DecryptionError> loader_decrypt_object(const LoaderEncryptionState& s, uint32_t n,
                                                     uint16_t g, LoaderObject& o) {
  switch (o.kind()) {
    case LoaderKind::Stream: {
      LoaderStream& st = *o.as_stream();
      // Cross-reference streams are never encrypted in a PDF, so running a cipher over one would
      // destroy it.
      if (loader_dict_has_type(st.dictionary, "XRef")) return std::nullopt;
      if (!s.parameters.encrypt_metadata && is_metadata(st.dictionary)) return std::nullopt;
      std::shared_ptr<const LoaderCryptFilter> f;
      auto names = loader_stream_filters(st);
      const bool crypt = names && std::find(names->begin(), names->end(), "Crypt") != names->end();
      const LoaderObject* parms = st.dictionary.find("DecodeParms");
      // A stream with its own Crypt filter names its method in /DecodeParms, which overrides the
      // document's default. When the name is missing or /CF lacks it, the content passes through
      // unchanged.
      if (crypt && parms && parms->as_dict()) {
        const LoaderObject* name = parms->as_dict()->find("Name");
        auto it = name && name->as_name() ? s.crypt_filters.find(name->as_name()->bytes)
                                          : s.crypt_filters.end();
        f = it != s.crypt_filters.end() ? it->second : loader_identity_crypt_filter();
      } else {
        f = select(s, s.stream_filter);
      }
      std::string data = st.content;
      if (auto e = apply(*f, s, n, g, data)) return e;
      st.content = std::move(data);
      // Decryption can change the size, since AES drops the IV and the padding: 48 stored bytes
      // may become 20, and /Length has to follow.
      st.dictionary.insert("Length",
                           LoaderObject::integer(static_cast<int64_t>(st.content.size())));
      return std::nullopt;
    }
    case LoaderKind::String: {
      LoaderString& str = *o.as_string();
      std::string data = str.bytes;
      if (auto e = apply(*select(s, s.string_filter), s, n, g, data)) return e;
      str.bytes = std::move(data);
      return std::nullopt;
    }
    case LoaderKind::Dictionary: {
      LoaderDictionary& d = *o.as_dict();
      if (!s.parameters.encrypt_metadata && is_metadata(d)) return std::nullopt;
      for (LoaderDictEntry& e : d.mutable_entries())
        if (auto err = loader_decrypt_object(s, n, g, e.value)) return err;
      return std::nullopt;
    }
    case LoaderKind::Array:
      for (LoaderObject& e : *o.as_array())
        if (auto err = loader_decrypt_object(s, n, g, e)) return err;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// The text is a view into the reader's buffer, not a copy, so it is valid only as long as that
// buffer is.
struct RawObject {
  uint64_t offset = 0;
  std::string_view text;
};

// Step 1: the raw text of every in-file object, from its offset to the end of its span.
std::map<LoaderObjectId, RawObject> raw_objects(
    const LoaderReader& reader, std::vector<std::pair<uint32_t, uint32_t>>& compressed) {
  std::map<LoaderObjectId, RawObject> raw;
  const std::string_view v = reader.buffer;
  auto white = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  for (const auto& [number, entry] : reader.document.xref.entries) {
    if (const auto* c = std::get_if<LoaderXrefCompressed>(&entry)) {
      // Members of object streams have no text of their own in the file; each is noted as a pair
      // of its number and its container's number for step 9.
      compressed.push_back({number, c->container});
      continue;
    }
    const uint64_t off = std::get<LoaderXrefInFile>(entry).offset;
    if (off > v.size()) continue;
    size_t k = static_cast<size_t>(off);
    while (k < v.size() && white(v[k])) ++k;
    uint64_t num = 0, gen = 0;
    size_t d = 0;
    // Stopping once num passes UINT32_MAX keeps the 64-bit value from overflowing however many
    // digits follow. 4294967296 ends the loop at its tenth digit and is then rejected.
    while (k < v.size() && v[k] >= '0' && v[k] <= '9' && num <= UINT32_MAX) {
      num = num * 10 + static_cast<uint64_t>(v[k++] - '0');
      ++d;
    }
    if (d == 0 || num > UINT32_MAX) continue;
    while (k < v.size() && white(v[k])) ++k;
    d = 0;
    while (k < v.size() && v[k] >= '0' && v[k] <= '9' && gen <= 65535) {
      gen = gen * 10 + static_cast<uint64_t>(v[k++] - '0');
      ++d;
    }
    if (d == 0 || gen > 65535) continue;
    while (k < v.size() && white(v[k])) ++k;
    if (v.substr(k, 3) != "obj") continue;
    // The text ends where the object's span ends, not at the first "endobj": encrypted stream
    // data may hold those bytes.
    auto end = loader_span_end(reader, off);
    if (!end) continue;
    // The key comes from the header found in the file, not from the index: an entry for 7 that
    // points at "9 0 obj" is stored as 9 0. The decryption key is later derived from these
    // numbers.
    raw[{static_cast<uint32_t>(num), static_cast<uint16_t>(gen)}] =
        RawObject{off, v.substr(static_cast<size_t>(off), static_cast<size_t>(*end - off))};
  }
  return raw;
}

// The content of a stream whose /Length the parse could not settle, as the reader's repair pass
// does it for plain files.
void settle_length(const LoaderReader& reader, const LoaderObjectTable& table, LoaderStream& st) {
  if (!st.start_position) return;
  const LoaderObject* l = st.dictionary.find("Length");
  if (!l) return;
  // /Length may be a reference to another object, so the table must already hold the parsed
  // objects.
  auto lv = loader_dereference(table, *l);
  if (!lv) return;
  int64_t len = 0;
  if (const int64_t* i = lv->object->as_int()) {
    len = *i;
  } else if (const float* f = lv->object->as_real()) {
    const double x = *f;
    // A whole number written as a real, such as 120.0, is accepted; 120.5 leaves the stream as it
    // was.
    if (!std::isfinite(x) || x != std::floor(x)) return;
    len = static_cast<int64_t>(x);
  } else {
    return;
  }
  uint64_t end = 0;
  // The range must lie inside the buffer, and the overflow check keeps a huge length from wrapping
  // round to a small end. With a start of 1000, a length of 500 and a buffer of 1400 bytes, the
  // end 1500 is too far and the parsed content stays.
  if (len < 0 || __builtin_add_overflow(*st.start_position, static_cast<uint64_t>(len), &end) ||
      end > reader.buffer.size())
    return;
  st.content = std::string(
      reader.buffer.substr(static_cast<size_t>(*st.start_position), static_cast<size_t>(len)));
  // Stores the number directly, so that a reference in /Length need not be followed again.
  st.dictionary.insert("Length", LoaderObject::integer(len));
}

}  // namespace

// Runs the whole decryption on the reader's document. Errors in finding or using the encryption
// dictionary, the password or the key end it with a status, while a single object that cannot be
// parsed, decrypted or unpacked is passed over.
LoaderStatus loader_security_setup(LoaderReader& reader) {
  LoaderDocument& doc = reader.document;
  std::vector<std::pair<uint32_t, uint32_t>> compressed;
  const auto raw = raw_objects(reader, compressed);

  // Stays empty when the trailer holds the encryption dictionary directly instead of a reference;
  // there is then no object to exclude or erase later.
  std::optional<LoaderObjectId> enc_id;
  if (const LoaderObject* e = doc.trailer.find("Encrypt"); e && e->as_ref()) {
    enc_id = *e->as_ref();
    // The dictionary has to be in the object table before the password can be checked. Normally
    // its raw text is parsed; when no raw text was gathered at all, it is read through its index
    // entry, whose generation must match.
    if (!raw.empty()) {
      auto it = raw.find(*enc_id);
      if (it != raw.end()) {
        if (auto p = loader_parse_object_fresh(reader, it->second.text))
          doc.objects.insert_or_assign(*enc_id, std::move(p->object));
      }
    } else {
      auto x = doc.xref.entries.find(enc_id->number);
      const auto* f =
          x == doc.xref.entries.end() ? nullptr : std::get_if<LoaderXrefInFile>(&x->second);
      if (!f || f->generation != enc_id->generation)
        return LoaderError::of(LoaderErrorKind::MissingXrefEntry);
      auto end = loader_span_end(reader, f->offset);
      if (!end) return end.error();
      LoaderLoadingSet fresh;
      auto p = loader_parse_indirect_object(reader.buffer.substr(f->offset), f->offset, *enc_id,
                                            reader, fresh, true, *end - f->offset);
      if (!p) return p.error();
      doc.objects.insert_or_assign(*enc_id, std::move(p->object));
    }
  }

  // The empty password is tried first, so a document that opens without one never needs the
  // reader's password.
  auto key_password = loader_authenticate_password(doc, "");
  if (!key_password) {
    // With no password to try, this still reports success, but the objects are not decrypted and
    // /Encrypt stays in the trailer.
    if (!reader.password) return LoaderOk{};
    const ByteView pw = reader.password->view();
    key_password = loader_authenticate_password(
        doc, std::string_view(reinterpret_cast<const char*>(pw.data()), pw.size()));
    if (!key_password) return LoaderError::of(LoaderErrorKind::InvalidPassword);
  }
  auto enc = loader_encrypt_object(doc);
  if (!enc) return LoaderError::of(LoaderErrorKind::NotEncrypted);
  const LoaderObject* filter = (*enc)->find("Filter");
  if (!filter || !filter->as_name())
    return LoaderError::of(LoaderErrorKind::MissingDictionaryKey, "Filter");
  if (!filter->is_name("Standard")) {
    LoaderError e = LoaderError::of(LoaderErrorKind::UnsupportedSecurityHandler);
    e.text = filter->as_name()->bytes;
    return e;
  }
  auto params = loader_read_security_params(doc);
  if (!params) return params.error();
  auto key = loader_compute_file_key(*params, doc, *key_password);
  if (auto* e = std::get_if<DecryptionError>(&key)) return LoaderError::decryption_failed(*e);

  LoaderEncryptionState state;
  state.parameters = *params;
  state.file_key = std::move(std::get<SecretBytes>(key));
  if (params->version >= 4) state.crypt_filters = loader_crypt_filters(doc);
  if (params->version == 4 || params->version == 5) {
    // An absent entry, or one that is not a name, gives an empty string, which select() reads as
    // Identity unless /CF defines it.
    auto name_of = [&](const char* k) {
      auto e2 = loader_encrypt_object(doc);
      if (!e2) return std::string();
      const LoaderObject* n = (*e2)->find(k);
      return n && n->as_name() ? n->as_name()->bytes : std::string();
    };
    state.stream_filter = name_of("StmF");
    state.string_filter = name_of("StrF");
  }
  state.encryption_dictionary_id = enc_id;
  reader.security = state;

  // Step 8: parse every raw text, settle unsettled lengths, then decrypt.
  std::vector<std::pair<LoaderObjectId, const RawObject*>> items;
  // The encryption dictionary's own strings are not encrypted, so it is kept out of the decryption
  // list.
  for (const auto& [id, r] : raw)
    if (!enc_id || id != *enc_id) items.push_back({id, &r});
  // One slot per object lets the workers store results without a lock, as each writes only its own
  // index. A slot left empty marks an object that did not parse.
  std::vector<std::optional<LoaderParsed>> slots(items.size());
  const LoaderReader& cr = reader;
  loader_parallel_for(reader.threads, items.size(), [&](size_t i) {
    auto p = loader_parse_object_fresh(cr, items[i].second->text);
    if (!p) return;
    // The parser saw only this object's text, so its position counts from there. Adding the
    // object's offset makes it a position in the whole buffer: 40 within an object at 1000 becomes
    // 1040.
    if (LoaderStream* st = p->object.as_stream(); st && st->start_position)
      st->start_position = *st->start_position + items[i].second->offset;
    slots[i] = std::move(*p);
  });
  // The table is filled on this thread alone. The id from the raw text is kept beside each object
  // because the key is derived from it.
  std::vector<std::pair<LoaderObjectId, LoaderObject*>> stored;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!slots[i]) continue;
    auto [it, fresh] = doc.objects.insert_or_assign(slots[i]->id, std::move(slots[i]->object));
    stored.push_back({items[i].first, &it->second});
  }
  // A separate pass, because a /Length may refer to an object stored later. It must precede
  // decryption: it copies raw bytes from the buffer and would overwrite decrypted content.
  for (auto& [id, obj] : stored)
    if (LoaderStream* st = obj->as_stream(); st && st->start_position)
      settle_length(reader, doc.objects, *st);
  const LoaderEncryptionState& st = *reader.security;
  // The result is ignored on purpose of the flow here: data that fails to decrypt stays as read,
  // and the other objects still get their turn.
  loader_parallel_for(reader.threads, stored.size(), [&](size_t i) {
    loader_decrypt_object(st, stored[i].first.number, stored[i].first.generation,
                          *stored[i].second);
  });

  // Step 9: object streams, one container after another.
  std::map<uint32_t, std::vector<uint32_t>> by_container;
  // Grouping by container means each object stream is unpacked once, however many members are
  // listed for it.
  for (const auto& [m, c] : compressed) by_container[c].push_back(m);
  for (const auto& [c, members] : by_container) {
    auto it = doc.objects.find(LoaderObjectId{c, 0});
    if (it == doc.objects.end() || !it->second.as_stream()) continue;
    std::vector<uint32_t> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    auto wanted = [&](uint32_t n) { return std::binary_search(sorted.begin(), sorted.end(), n); };
    auto got = loader_expand_object_stream(*it->second.as_stream(), reader.decode_limit,
                                           reader.object_stream_allowance, wanted, reader.threads);
    if (!got) continue;
    for (uint32_t m : members) {
      // The binary search relies on the unpacked objects being ordered by id. Members are stored
      // without a further decryption, since decrypting the container already uncovered them.
      auto f = std::lower_bound(got->begin(), got->end(), LoaderObjectId{m, 0},
                                [](const LoaderParsed& a, LoaderObjectId b) { return a.id < b; });
      if (f != got->end() && f->id == LoaderObjectId{m, 0})
        doc.objects.insert_or_assign(f->id, f->object);
    }
  }

  // Object streams that no compressed entry names (a rebuilt index lists none) are expanded as
  // the plain reader expands them, so their members are not lost; they never replace an object.
  std::vector<LoaderObjectId> unlisted;
  // The ids are collected first because the next loop adds to doc.objects, which must not change
  // while it is being walked.
  for (const auto& [id, o] : doc.objects)
    if (const LoaderStream* s = o.as_stream();
        s && !by_container.count(id.number) && loader_dict_has_type(s->dictionary, "ObjStm"))
      unlisted.push_back(id);
  for (const LoaderObjectId& id : unlisted) {
    const LoaderXref& xref = doc.xref;
    // Skips a member that the index places in another container, or whose number is already
    // present with generation 0. If the index puts 12 in container 30, a copy of 12 in stream 31
    // is left out.
    auto wanted = [&](uint32_t n) {
      auto e = xref.entries.find(n);
      if (e != xref.entries.end())
        if (const auto* c = std::get_if<LoaderXrefCompressed>(&e->second);
            c && c->container != id.number)
          return false;
      return doc.objects.find(LoaderObjectId{n, 0}) == doc.objects.end();
    };
    auto got = loader_expand_object_stream(*doc.objects.at(id).as_stream(), reader.decode_limit,
                                           reader.object_stream_allowance, wanted, reader.threads);
    if (!got) continue;
    for (LoaderParsed& m : *got) doc.objects.emplace(m.id, std::move(m.object));
  }

  // From here the document looks unencrypted, so this comes last: the steps above still look up
  // the encryption dictionary through the trailer. The state stays available in doc.security.
  doc.security = *reader.security;
  if (enc_id) doc.objects.erase(*enc_id);
  doc.trailer.remove("Encrypt");
  return LoaderOk{};
}

}  // namespace folaria::loader
