/*
 * Checks the small stores' accessors against the fixture's database. Most cases write through an
 * accessor and read back through its partner; raw SQL is used to set up rows the accessors would
 * not write and to look at columns they do not return. The accessors take the database lock
 * themselves, so no test holds a guard around them.
 */
#include "app/db/kv.h"

#include <gtest/gtest.h>

#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

using testutil::exec_sql;

class KvTest : public testutil::DbTest {};

TEST_F(KvTest, KeyValueStore) {
  // The outer Result tells whether the read worked, the inner optional whether there was a row: a
  // missing key is an answer, not an error.
  EXPECT_EQ(*kv_get("never"), std::nullopt);
  ASSERT_TRUE(kv_put("a.b", "1"));
  ASSERT_TRUE(kv_put("a.b", "2"));
  // Keys differ by case, so this must not touch "a.b".
  ASSERT_TRUE(kv_put("A.B", "upper"));
  EXPECT_EQ(*kv_get("a.b"), std::optional<std::string>("2"));
  EXPECT_EQ(*kv_get("A.B"), std::optional<std::string>("upper"));
  EXPECT_EQ(testutil::query_text("SELECT COUNT(*) FROM kv WHERE key = 'a.b'"), "1");
  // Values are bound, never pasted into the statement.
  std::string tricky = "x'); DROP TABLE kv; --";
  ASSERT_TRUE(kv_put(tricky, tricky));
  EXPECT_EQ(*kv_get(tricky), std::optional<std::string>(tricky));
  ASSERT_TRUE(db_kv_delete("a.b"));
  EXPECT_EQ(*kv_get("a.b"), std::nullopt);
  // Deleting an absent key counts as success, so callers need not look first.
  EXPECT_TRUE(db_kv_delete("missing"));
}

TEST_F(KvTest, ArtifactCacheKeepsMediaPathAcrossContentRefreshes) {
  ASSERT_TRUE(artifact_cache_put("podcast", "s1", "m1", "{\"v\":1}", std::string("/f/a.mp3")));
  // The content and module id are replaced, but a null path must not wipe "/f/a.mp3".
  ASSERT_TRUE(artifact_cache_put("podcast", "s1", "m2", "{\"v\":2}", std::nullopt));
  ASSERT_TRUE(artifact_cache_put("quiz", "s1", "m3", "{\"q\":1}", std::nullopt));
  auto e = *artifact_cache_get("podcast", "s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content, "{\"v\":2}");
  EXPECT_EQ(e->media_path, std::optional<std::string>("/f/a.mp3"));
  EXPECT_EQ(testutil::query_text("SELECT module_id FROM artifact_cache WHERE kind = 'podcast'"),
            "m2");
  auto q = *artifact_cache_get("quiz", "s1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->media_path, std::nullopt);
  // A row without content is no copy at all.
  exec_sql("INSERT INTO artifact_cache VALUES ('video', 'v1', 'm', NULL, '/f/v.mp4')");
  EXPECT_EQ(*artifact_cache_get("video", "v1"), std::nullopt);
  EXPECT_EQ(*artifact_cache_get("video", "none"), std::nullopt);
}

TEST_F(KvTest, DocCacheWritesOnlyThePath) {
  // Starts with text but no path: the row exists, yet doc_cache_get must answer none.
  exec_sql("INSERT INTO doc_cache (doc_id, content_text) VALUES ('d1', 'extracted')");
  EXPECT_EQ(*doc_cache_get("d1"), std::nullopt);
  ASSERT_TRUE(doc_cache_put("d1", "/files/d1.pdf"));
  EXPECT_EQ(*doc_cache_get("d1"), std::optional<std::string>("/files/d1.pdf"));
  EXPECT_EQ(testutil::query_text("SELECT content_text FROM doc_cache WHERE doc_id = 'd1'"),
            "extracted");
  ASSERT_TRUE(doc_cache_put("d2", "/files/d2.pdf"));
  EXPECT_EQ(testutil::query_text("SELECT content_text FROM doc_cache WHERE doc_id = 'd2'"),
            "<null>");
}

TEST_F(KvTest, StoredValueOfAnotherTypeIsAConversionError) {
  // A blob in a text column must fail rather than be passed off as a path, and the error must name
  // the column.
  exec_sql("INSERT INTO doc_cache (doc_id, local_path) VALUES ('n', X'3432')");
  auto r = doc_cache_get("n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("local_path"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace orvanta
