#!/usr/bin/env bash
# The library tables after one sync of the same snapshot and delta (every list, duplicates,
# tombstones of every kind, pending local rows, clamped scores; then the same delta as a full
# re-sync) by two builds, compared byte for byte, rows in rowid order: a change to how the sync
# writes the library must leave what it writes as it was.
#   bench/library/apply_compare.sh BUILD_DIR OTHER_BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
other=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import json, sys
out = sys.argv[1]
mods = [{"id": "m%d" % i, "courseId": "c%d" % (i % 3), "title": "Module %d" % i, "position": i}
        for i in range(50)]
mods.append({"id": "m3", "courseId": "c9", "title": "dup later wins", "position": 99})
docs = [{"id": "d%d" % i, "moduleId": "m%d" % (i % 50), "materialId": "mat%d" % i,
         "materialTitle": "T%d" % i, "materialKind": "pdf", "materialPos": i,
         "filename": "f%d.pdf" % i, "mime": "application/pdf",
         "sourceUrl": None if i % 2 else "http://x/%d" % i, "status": "ready",
         "createdAt": "2026-01-01", "refineStatus": "done", "updatedAt": "2026-01-02",
         "errorReason": None, "sizeBytes": 1000 + i, "pageCount": i if i % 3 else None,
         "replacesId": None} for i in range(40)]
docs.append({"id": "d5", "moduleId": "m1", "materialPos": 7})
delta = {
    "cursor": "cur42", "modules": mods, "documents": docs,
    "flashcards": [{"moduleId": "m1", "id": "fc1", "name": "Cards", "cardCount": 12},
                   {"moduleId": "m2", "id": "fc2", "cardCount": 3, "kind": ""},
                   {"id": "fc_nomod", "moduleId": None}, {"moduleId": "m4"}],
    "quizzes": [{"moduleId": "m1", "id": "qz_as_mid_1", "name": "Mid", "questionCount": 10},
                {"moduleId": "m1", "id": "qz2"},
                {"moduleId": "m2", "id": "fc1", "kind": "quiz", "questionCount": 4}],
    "podcasts": [{"moduleId": "m3", "id": "p1", "cardCount": 9}],
    "videos": [{"moduleId": "m3", "id": "v1"}],
    "animVideos": [{"moduleId": "m3", "id": "a1"}, {"moduleId": "m3", "id": "a2", "kind": "animVideo"}],
    "references": [{"moduleId": "m5", "id": "r1", "name": "Ref"}],
    "materialNotes": [{"materialId": "mat1", "mode": "short"}, {"materialId": "mat1", "mode": "short"},
                      {"materialId": "mat2", "mode": "long"}],
    "cardProgress": [
        {"cardId": "k1", "setId": "fc1", "mastered": True, "easeFactor": 0, "intervalDays": 3,
         "repetitions": 2, "dueAt": 100, "fsrs": {"b": 1, "a": [1, 2]}},
        {"cardId": "k_pending", "setId": "fc1", "mastered": False, "easeFactor": 2.1,
         "intervalDays": 1, "repetitions": 1, "dueAt": 5},
        {"cardId": "k_keepfsrs", "setId": "fc1", "mastered": False, "easeFactor": -1,
         "intervalDays": 1, "repetitions": 1, "dueAt": 5, "fsrs": None},
        {"cardId": "k1", "setId": "fc1", "mastered": False, "easeFactor": 2.9, "intervalDays": 4,
         "repetitions": 3, "dueAt": 200}],
    "quizScores": [
        {"setId": "qz2", "moduleId": "m1", "bestPct": 120, "attemptedAt": 1700000000000},
        {"setId": "qz_low", "moduleId": "", "bestPct": -5, "attemptedAt": 0},
        {"setId": "qz_pending", "moduleId": "m9", "bestPct": 50, "attemptedAt": 1600000000000},
        {"setId": "", "moduleId": "m1", "bestPct": 5},
        {"setId": "qz2", "moduleId": "m2", "bestPct": 30, "attemptedAt": 1800000000000}],
    "deleted": [{"kind": "course", "id": "7"}, {"kind": "module", "id": "old_m"},
                {"kind": "document", "id": "old_d"}, {"kind": "quiz", "id": "old_set"},
                {"kind": "Quiz", "id": "keep_set"}, {"kind": "set", "id": "keep_set2"}]}
snap = {"courses": [{"id": "3", "title": "C", "credits": 3, "year": 2025,
                     "meetings": {"b": [1, 2], "a": "x"}, "termId": 7}, {"id": "1", "title": "A"}],
        "terms": [{"id": "t1"}]}
full = dict(delta, full=True, cursor="cur43")
for name, d in (("delta", delta), ("full", full)):
    json.dump({"GET /onboarding/sync": {"status": 200, "body": snap},
               "GET /sync/delta": {"status": 200, "body": d}}, open("%s/%s.json" % (out, name), "w"))
PY
cat >"$work/seed.sql" <<'SQL'
INSERT INTO courses (id, title, position) VALUES ('7','gone',1),('12a','mixed',2),('8','digits',3);
INSERT INTO modules (id, course_id, title, position) VALUES ('old_m','c1','Old',1),('m1','c1','before',0);
INSERT INTO documents (id, module_id) VALUES ('old_d','m1');
INSERT INTO set_meta (set_id, module_id, kind, item_count) VALUES ('old_set','m1','quiz',1),
  ('keep_set','m1','quiz',1),('keep_set2','m1','quiz',1);
INSERT INTO artifact_cache (kind, set_id, module_id, content) VALUES ('quiz','old_set','m1','{}'),
  ('quiz','keep_set','m1','{}');
INSERT INTO card_progress (card_id, set_id, mastered, pending, fsrs) VALUES
  ('k_pending','fc1',1,1,'{"x":1}'),('k_keepfsrs','fc1',0,0,'{"kept":true}');
INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) VALUES
  ('qz_pending','m1',90,'2020-01-01 00:00:00',1),('qz2','m1',40,'2030-01-01 00:00:00',0);
SQL

# One sync by one build in a home of its own; the tables written to $3.
sync_once() {
  local b=$1 script=$2 out=$3 home
  home=$(mktemp -d -p "$work")
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" OV_UPDATE_CHECK=0
    unset XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
    "$b/testing/fake_service/fake-serve" "$script" >"$home/serve.out" &
    serve=$!
    trap 'kill $serve 2>/dev/null || true' EXIT
    for _ in $(seq 100); do [ -s "$home/serve.out" ] && break; sleep 0.05; done
    "$b/tools/ov-invoke" init_api "{\"baseUrl\":\"$(head -1 "$home/serve.out")\"}" >/dev/null
    "$b/tools/ov-invoke" db_courses '{}' >/dev/null
    db="$home/.local/share/com.orvanta.desktop/users/_guest/orvanta.db"
    sqlite3 "$db" <"$work/seed.sql"
    "$b/tools/ov-invoke" sync_library '{}' >"$out.answer" 2>&1 || true
    for t in courses modules documents artifacts set_meta material_notes card_progress \
      quiz_scores artifact_cache kv; do
      echo "== $t"
      sqlite3 "$db" "SELECT * FROM $t ORDER BY rowid"
    done >"$out"
  )
}

status=0
for name in delta full; do
  sync_once "$build" "$work/$name.json" "$work/$name.this"
  sync_once "$other" "$work/$name.json" "$work/$name.other"
  if cmp -s "$work/$name.this" "$work/$name.other" &&
    cmp -s "$work/$name.this.answer" "$work/$name.other.answer"; then
    echo "$name: the same $(wc -l <"$work/$name.this") lines, sha256 $(sha256sum <"$work/$name.this" | cut -c1-16), answer $(cat "$work/$name.this.answer")"
  else
    echo "$name: DIFFERENT"
    diff "$work/$name.other" "$work/$name.this" || true
    status=1
  fi
done
exit $status
