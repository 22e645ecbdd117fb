// A publication is made whole before anyone sees it: the parts' documents,
// the rates and the ids come with it, in one step.

#include "publication/publication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "test_clock.hpp"

namespace {

using dealfeed::DocumentKey;
using dealfeed::Publication;
using dealfeed::PublicationDraft;
using dealfeed::Publications;
using dealfeed::Topic;
using namespace std::chrono_literals;
namespace http = platform::http;

// Checks that publishing builds a complete snapshot before readers can load it. The fixture
// registers a part that summarises each draft it is handed and runs on a wall clock that the tests
// move by hand. Tests publish lists of topics and compare the returned snapshot, its summary and
// what load() gave meanwhile. Further tests add a part that throws, a callback run on publishing,
// and threads that poll load() while the main thread publishes. Parts are registered before the
// first publish of each test.
Topic topic(std::uint64_t id, std::int64_t score) {
  Topic t;
  t.TopicID = id;
  t.Title = "deal " + std::to_string(id);
  t.Score = score;
  t.PostTime = "2026-12-31T08:00:00Z";
  return t;
}

// Ids run from 1 to count, so topics(3, 10) followed by topics(5, 40) raises topics 1 to 3 by 30
// points and brings in 4 and 5 as new.
std::vector<Topic> topics(std::size_t count, std::int64_t score = 0) {
  std::vector<Topic> out;
  for (std::size_t i = 1; i <= count; ++i) out.push_back(topic(i, score));
  return out;
}

// What a part might make: a summary of the draft it was given.
struct Summary {
  std::size_t topics = 0;
  std::string previousId;
  std::vector<double> rates;
  std::shared_ptr<const http::PublishedEntity> entity;
};

class Publishing : public ::testing::Test {
 protected:
  Publishing() {
    clock.wall = [this] { return wall; };
    summaries = publications.addDocument<Summary>([this](PublicationDraft& draft) {
      auto made = std::make_shared<Summary>();
      made->topics = draft.current().topics.size();
      // "none" stands for a null previous(); the publication's own previousId is empty in that
      // case.
      made->previousId = draft.previous() ? draft.previous()->id : "none";
      made->rates = draft.current().scorePerHour;
      // No reader sees the publication being made.
      seenWhileMaking.push_back(publications.load() ? publications.load()->id : "none");
      // Eight KiB of one letter shrink well, which gives the compression test a gzip form to look
      // for.
      std::string bytes(8 * 1024, 'x');
      made->entity = draft.entity(std::move(bytes), "text/plain");
      return made;
    });
  }

  // An hour after the PostTime set by topic(). The clock's lambda reads this member at each call,
  // so moving it takes effect at the next publish.
  std::chrono::system_clock::time_point wall =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + 9h;
  testing_support::TestClock clock;
  // Holds a pointer to clock, so it must stay declared after it: members are built in this order
  // and destroyed in reverse.
  Publications publications{{.clock = &clock, .instance = "test"}};
  DocumentKey<Summary> summaries;
  std::vector<std::string> seenWhileMaking;
};

TEST_F(Publishing, EachPublicationCarriesEveryPartsDocumentMadeFromItsOwnTopics) {
  EXPECT_EQ(publications.load(), nullptr);
  const auto first = publications.publish(topics(3, 10));
  // Topic 1 goes from 10 to 40 in these 30 minutes, which is the 60 an hour expected below.
  wall += 30min;
  const auto second = publications.publish(topics(5, 40));

  EXPECT_EQ(first->id, "test-1");
  EXPECT_EQ(first->previousId, "");
  EXPECT_EQ(second->id, "test-2");
  EXPECT_EQ(second->previousId, "test-1");
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(publications.load(), second);
  // While the second was being made load() still gave test-1, so the swap comes after the parts
  // have run.
  EXPECT_EQ(seenWhileMaking, (std::vector<std::string>{"none", "test-1"}));

  const Summary* one = first->document(summaries);
  const Summary* two = second->document(summaries);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->topics, 3u);
  EXPECT_EQ(one->previousId, "none");
  EXPECT_EQ(two->topics, 5u);
  EXPECT_EQ(two->previousId, "test-1");
  // The rates the part saw are the publication's own: 30 points in half an hour.
  ASSERT_EQ(two->rates.size(), 5u);
  EXPECT_EQ(two->rates, second->scorePerHour);
  EXPECT_DOUBLE_EQ(second->scorePerHour[0], 60.0);
  // The entity the part made belongs to the publication.
  EXPECT_EQ(second->entities.size(), 2u) << "the list's and the part's";
}

TEST_F(Publishing, AFailingPartCostsOnlyItsOwnDocument) {
  testing_support::LogCapture logs;
  // Registered ahead of the part that works, so the 7 found below shows that the exception did not
  // end the round of parts.
  const auto failing = publications.addDocument<int>(
      [](PublicationDraft&) -> std::shared_ptr<const int> { throw std::runtime_error("no room"); });
  const auto later = publications.addDocument<int>(
      [](PublicationDraft&) { return std::make_shared<const int>(7); });

  const auto published = publications.publish(topics(2));
  EXPECT_EQ(published->document(failing), nullptr);
  ASSERT_NE(published->document(later), nullptr);
  EXPECT_EQ(*published->document(later), 7);
  EXPECT_NE(published->document(summaries), nullptr);
  EXPECT_EQ(publications.load(), published);
  EXPECT_EQ(logs.lines(), (std::vector<testing_support::LogLine>{
                              {"ERR", "making a publication's document failed: no room"}}));
}

TEST_F(Publishing, AKeyOfAnotherProcessFindsNothing) {
  const auto published = publications.publish(topics(1));
  // The type fits, but a default-made key was not handed out by addDocument.
  EXPECT_EQ(published->document(DocumentKey<Summary>()), nullptr);
}

TEST_F(Publishing, OnlyALargeFirstPublicationGoesOutBeforeItsCompressedForms) {
  std::vector<bool> compressedWhenOut;
  publications.onPublished([&](const Publication& p, const Publication*) {
    // Runs inside publish(), so it records whether the gzip form existed at the moment of going
    // out: not yet for the first, already for the second.
    compressedWhenOut.push_back(p.document(summaries)->entity->form(http::Coding::Gzip) != nullptr);
  });
  const auto first = publications.publish(topics(3));
  EXPECT_NE(first->document(summaries)->entity->form(http::Coding::Gzip), nullptr)
      << "compressed once it is out";
  publications.publish(topics(3));
  EXPECT_EQ(compressedWhenOut, (std::vector<bool>{false, true}));
}

// Readers on other threads never see a publication without its documents,
// nor one older than a publication they have seen.
TEST_F(Publishing, ReadersSeeWholePublicationsInOrder) {
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        const auto p = publications.load();
        if (!p) continue;
        const Summary* summary = p->document(summaries);
        // An equal sequence is no fault, since a reader may load the same publication many times.
        if (summary == nullptr || summary->topics != p->topics.size() || p->sequence < last) {
          ++faults;
        }
        last = p->sequence;
      }
    });
  }
  // Sizes go 2, 3, up to 7, then 1, so neighbours differ in size and a summary paired with the
  // wrong topics would be counted.
  for (std::size_t i = 1; i <= 40; ++i) publications.publish(topics(i % 7 + 1));
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
