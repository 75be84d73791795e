#include "framework/metadata/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::metadata {
namespace {

TEST(MetadataCanonicalKey, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"X-Request-Id", "X-Request-Id"},
      {"content-type", "Content-Type"},
      {"voduz-topic", "Voduz-Topic"},
      {"x-b3-traceid", "X-B3-Traceid"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1abc", "1abc"},
      {"x_y.z~w", "X_y.z~w"},
      {"with space", "with space"},
      {"has:colon", "has:colon"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      // The first letter to change comes late, after a '-' or not.
      {"X-request-ID", "X-Request-Id"},
      {"Content-tYPE", "Content-Type"},
      // Longer than a short key's buffer.
      {"x-" + std::string(70, 'a') + "-B", "X-A" + std::string(69, 'a') + "-B"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalKey(c.in), c.want) << c.in;
}

TEST(Metadata, SetCanonicalisesAndGetFindsBothForms) {
  Metadata md = New();
  md.Set("x-b3-traceid", "1");
  EXPECT_EQ(md.Raw(), (Metadata::Map{{"X-B3-Traceid", "1"}}));
  EXPECT_EQ(md.Get("x-b3-traceid"), std::make_pair(std::string("1"), true));
  EXPECT_EQ(md.Get("X-B3-Traceid"), std::make_pair(std::string("1"), true));
  EXPECT_EQ(md.Get("other"), std::make_pair(std::string(), false));
}

TEST(Metadata, FlatMapFindsAndDeletesByAnyFormOfAKey) {
  // Read before any Raw() call, which would turn the map into its map form.
  Metadata md = New();
  const std::string long_key = "x-" + std::string(70, 'q');
  md.Set("x-request-id", "1", "Path", "/a.B/C", "with space", "raw", long_key, "long");
  for (const char* k : {"x-request-id", "X-REQUEST-ID", "X-Request-Id", "x-Request-id"}) {
    EXPECT_EQ(md.GetView(k), std::optional<std::string_view>("1")) << k;
  }
  EXPECT_EQ(md.GetView("path"), std::optional<std::string_view>("/a.B/C"));
  EXPECT_EQ(md.GetView("with space"), std::optional<std::string_view>("raw"));
  EXPECT_FALSE(md.GetView("With Space"));  // not a token: only the exact key
  EXPECT_EQ(md.GetView("X-" + std::string(70, 'Q')), std::optional<std::string_view>("long"));
  EXPECT_FALSE(md.GetView("x-request"));
  md.Del("X-rEQUEST-iD");
  md.Del(long_key);
  EXPECT_FALSE(md.GetView("x-request-id"));
  EXPECT_EQ(md.Raw(), (Metadata::Map{{"Path", "/a.B/C"}, {"with space", "raw"}}));
}

TEST(Metadata, SetCanonicalStoresAndReplacesLikeSet) {
  for (const bool mapped : {false, true}) {
    Metadata md = New();
    md.Set("x-request-id", "old");
    if (mapped) md.Raw();
    md.SetCanonical("X-Request-Id", "new");
    md.SetCanonical("Path", "/p");
    EXPECT_EQ(md.GetView("x-request-id"), std::optional<std::string_view>("new")) << mapped;
    EXPECT_EQ(md.Raw(), (Metadata::Map{{"X-Request-Id", "new"}, {"Path", "/p"}})) << mapped;
  }
}

TEST(Metadata, ExactKeyIsFoundBeforeTheCanonicalForm) {
  Metadata md(Metadata::Map{{"x-debug", "raw"}});
  EXPECT_EQ(md.Get("x-debug"), std::make_pair(std::string("raw"), true));
  EXPECT_EQ(md.Raw().count("X-Debug"), 0U);
  EXPECT_FALSE(md.Get("X-Debug").second);  // the canonical form of X-Debug is itself

  md.Raw()["X-Debug"] = "canonical";
  EXPECT_EQ(md.Get("x-debug").first, "raw");
  EXPECT_EQ(md.Get("X-DEBUG").first, "canonical");
}

TEST(Metadata, SetIgnoresAKeyWithoutValueAndReplaces) {
  Metadata md = New();
  md.Set("a", "1", "b");
  EXPECT_EQ(md.Raw(), (Metadata::Map{{"A", "1"}}));
  md.Set(std::vector<std::string>{"A", "2", "c", "3"});
  EXPECT_EQ(md.Raw(), (Metadata::Map{{"A", "2"}, {"C", "3"}}));
}

TEST(Metadata, DelRemovesGivenAndCanonicalForms) {
  Metadata md(Metadata::Map{{"x-a", "1"}, {"X-A", "2"}, {"x-b", "3"}});
  md.Del("x-a");
  EXPECT_EQ(md.Raw(), (Metadata::Map{{"x-b", "3"}}));
  md.Del(std::vector<std::string>{"X-B"});  // only its canonical form exists: x-b stays
  EXPECT_EQ(md.Len(), 1U);
  md.Del("x-b");
  EXPECT_EQ(md.Len(), 0U);
}

TEST(Metadata, AbsentMapReadsAsEmpty) {
  Metadata absent;
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_FALSE(absent.Get("x").second);
  EXPECT_EQ(absent.Len(), 0U);
  absent.Del("x");
  std::string k, v;
  EXPECT_FALSE(absent.Iterator().Next(k, v));
  for (const auto& entry : absent) ADD_FAILURE() << entry.first;
}

TEST(MetadataDeathTest, WritingAnAbsentMapIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Metadata absent;
  EXPECT_DEATH(absent.Set("a", "1"), "absent metadata map");
}

TEST(Metadata, CopiesShareTheMap) {
  Metadata a = New();
  Metadata b = a;
  b.Set("k", "v");
  EXPECT_EQ(a.Get("K").first, "v");
  EXPECT_TRUE(a.SameMap(b));
}

TEST(MetadataNewAndCopy, GiveEmptyWritableMaps) {
  Metadata from_new = New(0);
  Metadata from_empty = Copy(New());
  Metadata from_absent = Copy(Metadata());
  for (Metadata* md : {&from_new, &from_empty, &from_absent}) {
    ASSERT_FALSE(md->IsAbsent());
    EXPECT_EQ(md->Len(), 0U);
    md->Set("a", "1");
    EXPECT_EQ(md->Len(), 1U);
  }
}

TEST(MetadataCopy, CanonicalisesExcludesAndLeavesTheSourceAlone) {
  Metadata src(Metadata::Map{{"x-a", "1"}, {"X-A", "2"}, {"x-keep", "k"}, {"drop-me", "d"}});
  Metadata out = Copy(src, {"drop-me"});
  EXPECT_FALSE(out.SameMap(src));
  ASSERT_EQ(out.Len(), 2U);
  auto [a, found] = out.Get("X-A");
  ASSERT_TRUE(found);
  EXPECT_TRUE(a == "1" || a == "2") << a;
  EXPECT_EQ(out.Raw().at("X-Keep"), "k");
  EXPECT_EQ(src.Len(), 4U);
  EXPECT_EQ(src.Raw().at("x-a"), "1");
}

TEST(MetadataIterator, VisitsKeysInOrderAndReadsValuesLate) {
  Metadata md(Metadata::Map{{"b", "2"}, {"a", "1"}});
  std::string k, v;

  Iterator it = md.Iterator();
  ASSERT_TRUE(it.Next(k, v));
  EXPECT_EQ(std::make_pair(k, v), std::make_pair(std::string("a"), std::string("1")));
  ASSERT_TRUE(it.Next(k, v));
  EXPECT_EQ(std::make_pair(k, v), std::make_pair(std::string("b"), std::string("2")));
  k = v = "untouched";
  EXPECT_FALSE(it.Next(k, v));
  EXPECT_EQ(k, "untouched");
  EXPECT_EQ(v, "untouched");

  Iterator late = md.Iterator();
  ASSERT_TRUE(late.Next(k, v));
  md.Raw().erase("b");
  md.Raw()["c"] = "3";  // added after construction: not visited
  ASSERT_TRUE(late.Next(k, v));
  EXPECT_EQ(k, "b");
  EXPECT_EQ(v, "");
  EXPECT_FALSE(late.Next(k, v));
}

// Every operation gives the same entries whether the map is in its flat form (New) or its
// unordered_map form (Raw() asked for at once), including past the flat form's inline room and
// when a value read from the map is stored back into it.
TEST(MetadataForms, FlatAndMappedAgreeThroughEveryOperation) {
  auto entries = [](const Metadata& md) {
    std::vector<std::pair<std::string, std::string>> out;
    Iterator it = md.Iterator();
    std::string k, v;
    while (it.Next(k, v)) out.emplace_back(k, v);
    return out;
  };
  Metadata flat = New();
  Metadata mapped = New();
  (void)mapped.Raw();
  const std::string long_value(700, 'v');  // past the inline text by itself
  using Op = std::function<void(Metadata&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"set", [](Metadata& m) { m.Set("x-a", "1", "content-type", "application/grpc"); }},
      {"replace", [](Metadata& m) { m.Set("X-A", "2"); }},
      {"non-token key", [](Metadata& m) { m.Set("with space", "s"); }},
      {"many", [](Metadata& m) {
         for (int i = 0; i < 40; ++i) m.Set("k-" + std::to_string(i), std::to_string(i));
       }},
      {"long value", [&](Metadata& m) { m.Set("x-long", long_value); }},
      {"self value", [](Metadata& m) { m.Set("x-copy", std::string(*m.GetView("x-long"))); }},
      {"self view", [](Metadata& m) { m.Set("x-view", *m.GetView("X-Long")); }},
      {"del", [](Metadata& m) { m.Del("x-a", "K-3", "with space", "absent"); }},
      {"del many", [](Metadata& m) {
         for (int i = 10; i < 40; ++i) m.Del("k-" + std::to_string(i));
       }},
  };
  for (const auto& [name, op] : ops) {
    op(flat);
    op(mapped);
    EXPECT_EQ(entries(flat), entries(mapped)) << "after " << name;
    EXPECT_EQ(flat.Len(), mapped.Len()) << "after " << name;
  }
  for (const char* key : {"x-long", "X-LONG", "k-5", "K-5", "x-a", "content-type", "x-view"}) {
    EXPECT_EQ(flat.Get(key), mapped.Get(key)) << key;
    EXPECT_EQ(flat.Lookup(key), mapped.Lookup(key)) << key;
  }
  EXPECT_EQ(*flat.GetView("x-view"), long_value);
  // Turning the flat map into its map form keeps the entries, and later writes go there.
  Metadata::Map& raw = flat.Raw();
  EXPECT_EQ(raw, mapped.Raw());
  raw["x-direct"] = "d";
  EXPECT_EQ(flat.Lookup("x-direct"), std::optional<std::string_view>("d"));
  flat.Set("x-after", "a");
  EXPECT_EQ(raw.at("X-After"), "a");
}

// Setting one key over and over (values that shrink, grow, come from the map itself) and
// removing others keeps every entry right in the flat form, through the reuse of a value's room
// and the compactions that drop replaced values.
TEST(MetadataForms, ReplacedValuesLeaveEveryEntryRight) {
  Metadata flat = New();
  Metadata mapped = New();
  (void)mapped.Raw();
  auto both = [&](const std::function<void(Metadata&)>& op) {
    op(flat);
    op(mapped);
  };
  for (int i = 0; i < 20; ++i) both([&](Metadata& m) { m.Set("k-" + std::to_string(i), std::string(50 + i, 'k')); });
  for (int round = 0; round < 3000; ++round) {
    const std::string value(static_cast<size_t>((round * 7919) % 1500), static_cast<char>('a' + round % 26));
    both([&](Metadata& m) { m.Set("x-joined", value); });
    if (round % 5 == 0) both([](Metadata& m) { m.Set("x-self", *m.GetView("X-Joined")); });
    if (round % 97 == 0) both([&](Metadata& m) { m.Del("k-" + std::to_string(round % 20)); });
    if (round % 97 == 1) both([&](Metadata& m) { m.Set("k-" + std::to_string(round % 20), value); });
    ASSERT_EQ(flat.Get("x-joined"), mapped.Get("x-joined")) << round;
  }
  ASSERT_EQ(flat.Len(), mapped.Len());
  mapped.ForEach([&](std::string_view k, std::string_view v) {
    EXPECT_EQ(flat.Lookup(k), std::optional<std::string_view>(v)) << k;
  });
}

// Readers on several threads may ask a flat map for its map form at the same time.
TEST(MetadataForms, ConcurrentReadersMakeTheMapOnce) {
  Metadata md = New();
  for (int i = 0; i < 20; ++i) md.Set("k-" + std::to_string(i), std::to_string(i));
  std::vector<std::thread> readers;
  std::vector<const Metadata::Map*> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] {
      const Metadata& view = md;
      EXPECT_EQ(view.Get("K-7").first, "7");
      seen[t] = &view.Raw();
      EXPECT_EQ(seen[t]->size(), 20U);
    });
  }
  for (auto& r : readers) r.join();
  for (const auto* m : seen) EXPECT_EQ(m, seen[0]);
}

TEST(MetadataContext, OutgoingAloneLeavesAnEmptyIncomingSlot) {
  Metadata out = New();
  out.Set("x-out", "1");
  Context ctx = NewOutgoingContext(Background(), out);

  auto [got_out, has_out] = FromOutgoingContext(ctx);
  ASSERT_TRUE(has_out);
  EXPECT_TRUE(got_out.SameMap(out));

  EXPECT_FALSE(FromIncomingContext(ctx).second);
  Metadata in = New();
  in.Set("x-in", "2");
  EXPECT_TRUE(SetIncomingContext(ctx, in));
  auto [got_in, has_in] = FromIncomingContext(ctx);
  ASSERT_TRUE(has_in);
  EXPECT_EQ(got_in.Get("X-In").first, "2");
}

TEST(MetadataContext, AbsentContextGetsBothSlots) {
  Context ctx = NewIncomingContext(Context(), New());
  EXPECT_FALSE(ctx.IsAbsent());
  EXPECT_TRUE(FromIncomingContext(ctx).second);  // an empty map is still a map
  EXPECT_FALSE(FromOutgoingContext(ctx).second);
  EXPECT_TRUE(SetOutgoingContext(ctx, New()));
  EXPECT_TRUE(FromOutgoingContext(ctx).second);
}

TEST(MetadataContext, SlotsAreSharedByDerivedContexts) {
  Context root = NewIncomingContext(Background(), New());
  struct Other {};
  auto [child, cancel] = WithCancel(WithValue<Other>(root, 1));

  Metadata replacement = New();
  replacement.Set("a", "1");
  ASSERT_TRUE(SetIncomingContext(child, replacement));
  EXPECT_TRUE(FromIncomingContext(root).first.SameMap(replacement));

  // Entries written through a map taken from a context are seen through the context.
  FromIncomingContext(child).first.Set("b", "2");
  EXPECT_EQ(FromIncomingContext(root).first.Get("B").first, "2");
  cancel();
}

TEST(MetadataContext, ExistingSlotOfTheOtherDirectionIsKept) {
  Metadata out = New();
  Context ctx = NewOutgoingContext(Background(), out);
  Context inner = NewIncomingContext(ctx, New());
  // The new incoming slot does not hide the outgoing slot made before.
  EXPECT_TRUE(FromOutgoingContext(inner).first.SameMap(out));
  // An empty slot made earlier stays too: filling it through the newer context shows in the
  // older one.
  Context only_in = NewIncomingContext(Background(), New());
  Context again = NewIncomingContext(only_in, New());
  Metadata late = New();
  ASSERT_TRUE(SetOutgoingContext(again, late));
  EXPECT_TRUE(FromOutgoingContext(only_in).first.SameMap(late));
}

TEST(MetadataContext, MissingSlotsAndAbsentContexts) {
  EXPECT_FALSE(FromIncomingContext(Context()).second);
  EXPECT_FALSE(FromOutgoingContext(Context()).second);
  EXPECT_FALSE(FromIncomingContext(Background()).second);
  EXPECT_FALSE(SetIncomingContext(Background(), New()));
  EXPECT_FALSE(SetOutgoingContext(Context(), New()));
  // A slot emptied by setting an absent map reads as no map.
  Context ctx = NewIncomingContext(Background(), New());
  ASSERT_TRUE(SetIncomingContext(ctx, Metadata()));
  EXPECT_FALSE(FromIncomingContext(ctx).second);
}

// A map kept in its context's own storage is the context's incoming map, outlives the context
// through any reference to it, and stays collectable when it is put back into that context's
// slots (the leak checker sees a cycle otherwise).
TEST(MetadataContext, MapKeptInTheContextsStorage) {
  Metadata kept;
  {
    auto [ctx, md] = NewIncomingContextWithMap(Background(), 3);
    md.Set("x-a", "1");
    auto [in, ok] = FromIncomingContext(ctx);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(in.SameMap(md));
    EXPECT_FALSE(FromOutgoingContext(ctx).second);
    EXPECT_TRUE(SetIncomingContext(ctx, in));
    EXPECT_TRUE(SetOutgoingContext(ctx, in));
    auto [out, out_ok] = FromOutgoingContext(ctx);
    ASSERT_TRUE(out_ok);
    EXPECT_TRUE(out.SameMap(md));
    Context child = NewIncomingContext(ctx, md);  // a link below refers to it too
    EXPECT_TRUE(FromIncomingContext(child).first.SameMap(md));
    kept = FromOutgoingContext(child).first;
  }
  EXPECT_EQ(kept.Get("X-A").first, "1");
  kept.Set("x-b", "2");
  EXPECT_EQ(kept.Len(), 2U);

  // The outgoing map made in the empty slot: kept there too, once, and it outlives the context.
  Metadata out_kept;
  {
    auto [ctx, md] = NewIncomingContextWithMap(Background());
    auto [out, made] = NewOutgoingMapInSlot(ctx, 1);
    ASSERT_TRUE(made);
    out.Set("x-request-id", "r");
    EXPECT_TRUE(FromOutgoingContext(ctx).first.SameMap(out));
    EXPECT_FALSE(NewOutgoingMapInSlot(ctx).second) << "the slot holds a map already";
    EXPECT_TRUE(SetIncomingContext(ctx, out));  // the incoming slot refers to it as well
    out_kept = FromIncomingContext(ctx).first;
  }
  EXPECT_EQ(out_kept.Get("X-Request-Id").first, "r");
  EXPECT_FALSE(NewOutgoingMapInSlot(Background()).second);
  EXPECT_FALSE(NewOutgoingMapInSlot(Context()).second);
  Context plain = NewIncomingContext(Background(), New());
  auto [fresh, fresh_made] = NewOutgoingMapInSlot(plain);
  ASSERT_TRUE(fresh_made);
  EXPECT_TRUE(FromOutgoingContext(plain).first.SameMap(fresh));

  // With an outgoing slot above, the map is a separate one and the slot above is kept.
  Context outer = NewOutgoingContext(Background(), New());
  auto [ctx, md] = NewIncomingContextWithMap(outer);
  EXPECT_TRUE(FromIncomingContext(ctx).first.SameMap(md));
  EXPECT_TRUE(FromOutgoingContext(ctx).first.SameMap(FromOutgoingContext(outer).first));
}

TEST(MetadataContext, TypicalAddOneHeader) {
  // Take the incoming map if any, else make one, set the pair, attach or store it back.
  auto add = [](Context ctx) {
    auto [md, ok] = FromIncomingContext(ctx);
    if (!ok) md = New(1);
    md.Set("x-request-id", "r1");
    if (!ok) return NewIncomingContext(ctx, md);
    SetIncomingContext(ctx, md);
    return ctx;
  };
  Context fresh = add(Background());
  EXPECT_EQ(FromIncomingContext(fresh).first.Get("X-Request-Id").first, "r1");
  Context existing = NewIncomingContext(Background(), New());
  Context same = add(existing);
  EXPECT_EQ(FromIncomingContext(existing).first.Get("x-request-id").first, "r1");
  EXPECT_TRUE(FromIncomingContext(same).first.SameMap(FromIncomingContext(existing).first));
}

}  // namespace
}  // namespace orvex::metadata
