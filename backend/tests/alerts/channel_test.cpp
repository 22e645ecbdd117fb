// The channels: their URLs, the exact requests they make, how answers are
// judged, and their paces; then each kind end to end through the real client.
#include "alerts/channel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <future>

#include "pki.hpp"
#include "platform/text/text.hpp"
#include "raw_client.hpp"
#include "receivers.hpp"

namespace {

using dealfeed::alerts::AlertMessage;
using dealfeed::alerts::AlertTopic;
using dealfeed::alerts::Attempt;
using dealfeed::alerts::Channel;
using dealfeed::alerts::ChannelBases;
using dealfeed::alerts::ChannelKind;
using platform::client::Request;
using platform::client::Result;
using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));

Channel channel(std::string_view url, const ChannelBases& bases = {}) {
  auto parsed = Channel::parse(url, bases);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << url << ": " << *error;
    return std::get<Channel>(Channel::parse("json://example.com/", {}));
  }
  return std::get<Channel>(std::move(parsed));
}

AlertTopic topic(std::string title = "Example Phone 128 GB") {
  AlertTopic t;
  t.id = "4242";
  t.title = std::move(title);
  t.score = 57;
  t.scorePerHour = 12.3;
  t.dealer = "ExampleMart";
  t.offerUrl = "https://shop.example.com/p/123?ref=deal";
  t.forumUrl = "https://forum.example.com/t/4242";
  t.price = "199.99 USD";
  return t;
}

AlertMessage single(AlertTopic t = topic()) {
  return {"msg-0001", "phones", {std::move(t)}};
}

std::string decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string encodeBase64(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string header(const Request& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (platform::text::equalsIgnoringAsciiCase(key, name)) return value;
  return "<absent>";
}

boost::json::object jsonBody(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body.substr(0, 200);
  return v.is_object() ? v.as_object() : boost::json::object();
}

std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return n;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Quoted-printable undone (RFC 2045), CRLF kept.
std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// "=?UTF-8?B?...?=" words undone; other text kept.
std::string decodeEncodedWords(std::string value) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t start = value.find("=?UTF-8?B?", at);
    if (start == std::string::npos) break;
    std::string_view between(value.data() + at, start - at);
    if (between.find_first_not_of(" \t\r\n") != std::string_view::npos) out += between;
    std::size_t end = value.find("?=", start + 10);
    out += decodeBase64(std::string_view(value).substr(start + 10, end - start - 10));
    at = end + 2;
  }
  return out + value.substr(at);
}

// --- URLs ---------------------------------------------------------------------------

TEST(ChannelUrl, WhatIsWrongIsSaid) {
  struct Case {
    const char* url;
    const char* says;
  };
  const Case cases[] = {
      {"", "no scheme"},
      {"ftp://example.com/x", "unknown kind"},
      {"json://", "host"},
      {"json://hooks.example.com/in?secret=plain", "whsec_"},
      {"json://hooks.example.com/in?secret=whsec_%21%21%21", "base64"},
      {"json://hooks.example.com/in#frag", "fragment"},
      {"ntfy://ntfy.example.com/", "topic"},
      {"ntfy://ntfy.example.com/a/b", "topic"},
      {"ntfy://ntfy.example.com/deals?priority=9", "priority"},
      {"ntfy://ntfy.example.com/deals?colour=red", "unknown parameter"},
      {"ntfy://ntfy.example.com/deals?tags=a%2Fb", "tags"},
      {"discord://abc/token", "discord://"},
      {"discord://123/tok/extra", "discord://"},
      {"discord://123/tok%2F..%2Fother", "discord://"},
      {"discord://123/tok?x=1", "no query"},
      {"slack://T1/B2", "slack://"},
      {"tgram://notdigits:tok/42", "tgram://"},
      {"tgram://123:tok/not-a-chat", "tgram://"},
      {"tgram://123/42", "tgram://"},
      {"mailto://mail.example.com", "from"},
      {"mailto://mail.example.com?from=not-an-address", "from"},
      {"mailto://mail.example.com?from=a@example.com&to=b@example.com%0D%0ARCPT", "to"},
      {"mailto://mail.example.com?from=a@example.com%3E%20SIZE=1", "from"},
      {"mailto://mail.example.com/path?from=a@example.com", "path"},
  };
  for (const Case& c : cases) {
    auto parsed = Channel::parse(c.url, {});
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.url;
    EXPECT_NE(std::get<std::string>(parsed).find(c.says), std::string::npos)
        << c.url << " said: " << std::get<std::string>(parsed);
  }
}

TEST(ChannelUrl, EachKindItsTargetItsRedactionAndItsPace) {
  struct Case {
    std::string url;
    ChannelKind kind;
    std::string kindName;
    std::string target;
    std::string redacted;
    std::string paceKey;
    std::vector<std::string> secrets;  // none of them may show in redacted() or paceKey()
  };
  const std::string key = "c2VjcmV0LWtleS1vZi10aGUtdGVzdHM=";
  const std::vector<Case> cases = {
      {"json://hooks.example.com:8080/in/deals?secret=whsec_" + key + "&team=red",
       ChannelKind::Json,
       "json",
       "http://hooks.example.com:8080/in/deals?team=red",
       "json://hooks.example.com:8080/in/deals?secret=***&team=***",
       "json:http://hooks.example.com:8080/in/deals",
       {key}},
      {"jsons://user:hunter2@hooks.example.com/in",
       ChannelKind::Json,
       "json",
       "https://hooks.example.com/in",
       "jsons://user:***@hooks.example.com/in",
       "json:https://hooks.example.com/in",
       {"hunter2"}},
      {"ntfy://ntfy.example.com/deals-42",
       ChannelKind::Ntfy,
       "ntfy",
       "http://ntfy.example.com/deals-42",
       "ntfy://ntfy.example.com/deals-42",
       "ntfy:http://ntfy.example.com",
       {}},
      {"ntfys://ntfy.example.com/deals?token=tk_abcdef&priority=high",
       ChannelKind::Ntfy,
       "ntfy",
       "https://ntfy.example.com/deals",
       "ntfys://ntfy.example.com/deals?token=***&priority=high",
       "ntfy:https://ntfy.example.com",
       {"tk_abcdef"}},
      {"discord://112233/AbC-dEf_token",
       ChannelKind::Discord,
       "discord",
       "https://discord.example.com/api/webhooks/112233/AbC-dEf_token",
       "discord://112233/***",
       "discord:112233",
       {"AbC-dEf_token"}},
      {"slack://T0001/B0002/XoXoToken",
       ChannelKind::Slack,
       "slack",
       "https://slack.example.com/services/T0001/B0002/XoXoToken",
       "slack://T0001/B0002/***",
       "slack:T0001/B0002",
       {"XoXoToken"}},
      {"tgram://123456:AAbb-CCdd_ee/-100987",
       ChannelKind::Telegram,
       "telegram",
       "https://telegram.example.com/bot123456:AAbb-CCdd_ee/sendMessage",
       "tgram://123456:***/-100987",
       "telegram:123456/-100987",
       {"AAbb-CCdd_ee"}},
      {"mailto://mailer:p%40ss@mail.example.com?from=alerts@example.com&to=me@example.net",
       ChannelKind::Mail,
       "mail",
       "smtp://mail.example.com:587",
       "mailto://mailer:***@mail.example.com:587?from=alerts@example.com&to=me@example.net",
       "mail:mail.example.com:587",
       {"p@ss", "p%40ss"}},
      {"mailtos://mail.example.com:2465?from=alerts@example.com",
       ChannelKind::Mail,
       "mail",
       "smtps://mail.example.com:2465",
       "mailtos://mail.example.com:2465?from=alerts@example.com",
       "mail:mail.example.com:2465",
       {}},
  };
  ChannelBases bases{"https://discord.example.com/", "https://slack.example.com",
                     "https://telegram.example.com"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Channel ch = channel(c.url, bases);
    EXPECT_EQ(ch.kind(), c.kind);
    EXPECT_EQ(ch.kindName(), c.kindName);
    EXPECT_EQ(ch.request(single(), kNow).url, c.target);
    EXPECT_EQ(ch.redacted(), c.redacted);
    EXPECT_EQ(ch.paceKey(), c.paceKey);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(ch.redacted().find(secret), std::string::npos) << secret;
      EXPECT_EQ(ch.paceKey().find(secret), std::string::npos) << secret;
    }
  }
}

TEST(ChannelUrl, PacesFollowEachReceiversLimits) {
  struct Case {
    const char* url;
    std::chrono::milliseconds interval;
    int burst;
  };
  const Case cases[] = {
      {"tgram://1:tok/42", 1000ms, 1},       // one a second in a chat
      {"tgram://1:tok/-100042", 3000ms, 1},  // twenty a minute in a group
      {"tgram://1:tok/@example_channel", 3000ms, 1},
      {"slack://T/B/tok", 1000ms, 1},
      {"ntfy://ntfy.example.com/t", 5000ms, 60},  // a burst of 60, then one per 5 s
      {"discord://1/tok", 1000ms, 1},
  };
  for (const Case& c : cases) {
    auto pace = channel(c.url).pace();
    EXPECT_EQ(pace.interval, c.interval) << c.url;
    EXPECT_EQ(pace.burst, c.burst) << c.url;
  }
  for (const char* url : {"json://h.example.com/in", "mailto://m.example.com?from=a@example.com"}) {
    auto pace = channel(url).pace();
    EXPECT_GT(pace.interval.count(), 0) << url;
    EXPECT_GE(pace.burst, 1) << url;
  }
}

// --- requests -----------------------------------------------------------------------

TEST(ChannelRequest, JsonIsSignedAsStandardWebhooksSay) {
  const std::string key = "a webhook key\x01\x02";
  Channel ch =
      channel("json://hooks.example.com/in?secret=whsec_" + encodeBase64(key) + "&team=red");
  Request r = ch.request(single(), kNow);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "webhook-id"), "msg-0001");
  EXPECT_EQ(header(r, "webhook-timestamp"), "1798761600");
  // The signature checked here from its definition: HMAC-SHA256 of
  // "id.timestamp.body" under the decoded key, base64, "v1," before it.
  std::string content = "msg-0001.1798761600." + r.body;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &length);
  EXPECT_EQ(header(r, "webhook-signature"),
            "v1," + encodeBase64(std::string_view(reinterpret_cast<char*>(mac), length)));
  EXPECT_EQ(r.url.find("secret"), std::string::npos);

  auto body = jsonBody(r.body);
  EXPECT_EQ(body.at("id"), "msg-0001");
  EXPECT_EQ(body.at("rule"), "phones");
  const auto& t = body.at("topics").as_array().at(0).as_object();
  EXPECT_EQ(t.at("id"), "4242");
  EXPECT_EQ(t.at("title"), "Example Phone 128 GB");
  EXPECT_EQ(t.at("score"), 57);
  EXPECT_DOUBLE_EQ(t.at("score_per_hour").as_double(), 12.3);
  EXPECT_EQ(t.at("dealer"), "ExampleMart");
  EXPECT_EQ(t.at("offer_url"), "https://shop.example.com/p/123?ref=deal");
  EXPECT_EQ(t.at("forum_url"), "https://forum.example.com/t/4242");
  EXPECT_EQ(t.at("price"), "199.99 USD");

  // A retry later: the same id, a new timestamp and so a new signature.
  Request again = ch.request(single(), kNow + 90s);
  EXPECT_EQ(header(again, "webhook-id"), "msg-0001");
  EXPECT_EQ(header(again, "webhook-timestamp"), "1798761690");
  EXPECT_NE(header(again, "webhook-signature"), header(r, "webhook-signature"));
}

TEST(ChannelRequest, NtfyCarriesTitleTagsClickAndPriority) {
  Channel ch = channel("ntfys://ntfy.example.com/deals?token=tk_x1&tags=phone,moneybag&priority=4");
  Request r = ch.request(single(topic("Télé 55\" — OLED")), kNow);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(decodeEncodedWords(header(r, "Title")), "Télé 55\" — OLED");
  EXPECT_EQ(header(r, "Tags"), "phone,moneybag");
  EXPECT_EQ(header(r, "Priority"), "4");
  EXPECT_EQ(header(r, "Click"), "https://shop.example.com/p/123?ref=deal");
  EXPECT_EQ(header(r, "Authorization"), "Bearer tk_x1");
  for (const char* fact :
       {"Télé", "57", "12.3/h", "ExampleMart", "199.99 USD", "https://forum.example.com/t/4242"})
    EXPECT_NE(r.body.find(fact), std::string::npos) << fact;

  AlertTopic noOffer = topic();
  noOffer.offerUrl.clear();
  EXPECT_EQ(header(ch.request(single(noOffer), kNow), "Click"), "https://forum.example.com/t/4242");
  AlertTopic scripted = topic();
  scripted.offerUrl = "javascript:alert(1)";
  EXPECT_EQ(header(ch.request(single(scripted), kNow), "Click"),
            "https://forum.example.com/t/4242");
}

TEST(ChannelRequest, ChatServicesGetTheirOwnJson) {
  ChannelBases bases{"https://discord.example.com", "https://slack.example.com",
                     "https://telegram.example.com"};
  AlertMessage m = single(topic("Phone *50%* off_now <b>"));
  {
    Request r = channel("discord://9/tok", bases).request(m, kNow);
    auto body = jsonBody(r.body);
    std::string content(body.at("content").as_string());
    EXPECT_NE(content.find("**Phone \\*50%\\* off\\_now \\<b\\>**"), std::string::npos) << content;
    EXPECT_NE(content.find("<https://shop.example.com/p/123?ref=deal>"), std::string::npos);
    EXPECT_EQ(body.at("allowed_mentions"), boost::json::parse(R"({"parse":[]})"));
  }
  {
    Request r = channel("slack://T/B/tok", bases).request(m, kNow);
    std::string text(jsonBody(r.body).at("text").as_string());
    EXPECT_NE(text.find("*Phone *50%* off_now &lt;b&gt;*"), std::string::npos) << text;
    EXPECT_NE(text.find("<https://shop.example.com/p/123?ref=deal|Offer>"), std::string::npos);
  }
  {
    Request r = channel("tgram://5:tok/777", bases).request(m, kNow);
    auto body = jsonBody(r.body);
    EXPECT_EQ(body.at("chat_id"), "777");
    EXPECT_EQ(body.at("parse_mode"), "HTML");
    EXPECT_EQ(body.at("disable_web_page_preview"), true);
    std::string text(body.at("text").as_string());
    EXPECT_NE(text.find("<b>Phone *50%* off_now &lt;b&gt;</b>"), std::string::npos) << text;
    EXPECT_NE(text.find("<a href=\"https://shop.example.com/p/123?ref=deal\">Offer</a>"),
              std::string::npos)
        << text;
  }
}

TEST(ChannelRequest, MailIsAWholeMessageWithSafeHeaders) {
  Channel ch = channel(
      "mailtos://"
      "mailer:pw@mail.example.com?from=alerts@example.com&to=a@example.net,b@example.org");
  AlertMessage m =
      single(topic("Bcc: victim@example.org\r\nSubject: forged ü " + std::string(200, 'x')));
  Request r = ch.request(m, kNow);
  ASSERT_TRUE(r.mail);
  EXPECT_EQ(r.url, "smtps://mail.example.com:465");
  EXPECT_EQ(r.mail->from, "alerts@example.com");
  EXPECT_EQ(r.mail->to, (std::vector<std::string>{"a@example.net", "b@example.org"}));
  EXPECT_EQ(r.mail->user, "mailer");
  EXPECT_EQ(r.mail->password, "pw");

  std::size_t split = r.body.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = r.body.substr(0, split + 2);
  // Every header line starts a field of ours or continues one; none over 78.
  std::vector<std::string> names;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    EXPECT_LE(line.size(), 78u) << line;
    if (line[0] != ' ') names.push_back(line.substr(0, line.find(':')));
    at = end + 2;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                      "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_NE(head.find("Date: Fri, 01 Jan 2027 00:00:00 +0000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Message-ID: <alert.msg-0001@example.com>\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  std::size_t subject = head.find("Subject: ");
  std::string subjectValue = head.substr(subject + 9, head.find("\r\nDate:") - subject - 9);
  EXPECT_EQ(decodeEncodedWords(subjectValue).find("Bcc: victim@example.org  Subject: forged ü"),
            0u);

  std::string text = decodeQuotedPrintable(r.body.substr(split + 4));
  EXPECT_NE(text.find("ExampleMart"), std::string::npos);
  EXPECT_NE(text.find("https://forum.example.com/t/4242"), std::string::npos);
  for (std::size_t at = split + 4; at < r.body.size();) {
    std::size_t end = r.body.find("\r\n", at);
    EXPECT_LE(end - at, 76u);
    at = end + 2;
  }
  // Retried: the same Message-ID.
  EXPECT_NE(ch.request(m, kNow + 1h).body.find("Message-ID: <alert.msg-0001@example.com>"),
            std::string::npos);
}

// Outside text that must neither break a format nor pass its limit.
TEST(ChannelRequest, HostileTitlesAreEscapedAndCut) {
  const std::vector<std::string> titles = {
      std::string("bell\a tab\t nl\n cr\r nul") + '\0' + " del\x7F c1\xC2\x85 end",
      std::string(1 << 20, 'A'),
      std::string(300000, '&') + "\xF0\x9F\x98\x80",
      "@everyone @here <@123> look",
      "<script>alert(1)</script> <b>bold</b> [x](https://evil.example.com)",
      std::string("bad utf8 \xFF\xC0\xAF") + std::string(5000, '\xE2'),
      "emoji " +
          [] {
            std::string s;
            for (int i = 0; i < 3000; ++i) s += "\xF0\x9F\x94\xA5";
            return s;
          }(),
  };
  ChannelBases bases;
  for (const std::string& title : titles) {
    SCOPED_TRACE(title.substr(0, 40));
    AlertMessage m = single(topic(title));
    m.topics[0].dealer = "<i>" + std::string(500, 'D');

    std::string discord(jsonBody(channel("discord://1/tok", bases).request(m, kNow).body)
                            .at("content")
                            .as_string());
    EXPECT_LE(utf16Units(discord), 2000u);
    EXPECT_EQ(discord.find("@everyone"), std::string::npos);
    EXPECT_EQ(discord.find("<@1"), std::string::npos);  // no mention, even unpinged

    std::string slack(
        jsonBody(channel("slack://T/B/tok", bases).request(m, kNow).body).at("text").as_string());
    EXPECT_LE(codePoints(slack), 4000u);
    EXPECT_EQ(slack.find("<script"), std::string::npos);
    EXPECT_EQ(slack.find("<i>"), std::string::npos);

    std::string telegram(
        jsonBody(channel("tgram://1:tok/2", bases).request(m, kNow).body).at("text").as_string());
    EXPECT_LE(utf16Units(telegram), 4096u);
    EXPECT_EQ(telegram.find("<script"), std::string::npos);
    EXPECT_EQ(telegram.find("<i>"), std::string::npos);
    // The markup of ours stays whole: the link tags pair up.
    EXPECT_NE(telegram.find("<a href=\"https://forum.example.com/t/4242\">Forum</a>"),
              std::string::npos);

    Request ntfy = channel("ntfy://n.example.com/t", bases).request(m, kNow);
    EXPECT_LE(ntfy.body.size(), 4096u);
    EXPECT_NE(ntfy.body.find("https://forum.example.com/t/4242"), std::string::npos);
    for (const auto& [name, value] : ntfy.headers)
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;

    for (const std::string& text : {discord, slack, telegram, ntfy.body}) {
      EXPECT_TRUE(platform::text::isValidUtf8(text));
      for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    }
    bool longTitle = title.size() > 5000;
    if (longTitle) {
      EXPECT_NE(discord.find("\xE2\x80\xA6"), std::string::npos);  // cut with "…"
    }

    // JSON carries the title whole, made well-formed.
    auto json = jsonBody(channel("json://h.example.com/in", bases).request(m, kNow).body);
    EXPECT_TRUE(platform::text::isValidUtf8(
        std::string(json.at("topics").as_array()[0].at("title").as_string())));
  }
}

TEST(ChannelRequest, DigestsHoldWholeTopicsThenSayHowManyMore) {
  AlertMessage digest{"msg-digest", "every phone", {}};
  for (int i = 0; i < 60; ++i) digest.topics.push_back(topic("Phone number " + std::to_string(i)));
  struct Case {
    const char* url;
    std::size_t limit;
    std::size_t (*measure)(std::string_view);
  };
  const Case cases[] = {
      {"discord://1/tok", 2000, &utf16Units},
      {"tgram://1:tok/2", 4096, &utf16Units},
      {"ntfy://n.example.com/t", 4096, [](std::string_view s) { return s.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request r = channel(c.url).request(digest, kNow);
    std::string text = r.body;
    if (r.body.starts_with("{")) {
      auto body = jsonBody(r.body);
      text = std::string(body.at(body.contains("content") ? "content" : "text").as_string());
    }
    EXPECT_LE(c.measure(text), c.limit);
    std::size_t shown = 0;
    for (int i = 0; i < 60; ++i)
      shown += text.find("Phone number " + std::to_string(i) + "\n") != std::string::npos ||
               text.find("Phone number " + std::to_string(i) + "<") != std::string::npos ||
               text.find("Phone number " + std::to_string(i) + "*") != std::string::npos;
    ASSERT_GT(shown, 0u);
    ASSERT_LT(shown, 60u);
    EXPECT_TRUE(text.ends_with("and " + std::to_string(60 - shown) + " more")) << text;
  }
  // Without a limit, all of them.
  Request mail = channel("mailto://m.example.com?from=a@example.com").request(digest, kNow);
  EXPECT_EQ(mail.body.find("more"), std::string::npos);
}

// --- answers ------------------------------------------------------------------------

Result answer(unsigned status, std::vector<platform::client::Header> headers = {},
              std::string body = "") {
  Result r;
  r.kind = Result::Kind::Complete;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ChannelJudge, AnswersBecomeDeliveredRetryOrDisable) {
  using K = Attempt::Kind;
  struct Case {
    const char* url;
    Result result;
    K kind;
    std::optional<std::chrono::seconds> retryAfter;
  };
  Result none;
  none.error = "POST https://discord.com/api/webhooks/1/tok: Connection refused";
  Result cut;
  cut.kind = Result::Kind::Incomplete;
  cut.status = 200;
  const std::vector<Case> cases = {
      {"json://h.example.com/", answer(200), K::Delivered, std::nullopt},
      {"json://h.example.com/", answer(204), K::Delivered, std::nullopt},
      {"json://h.example.com/", answer(429, {{"Retry-After", "120"}}), K::Retry, 120s},
      {"json://h.example.com/", answer(503, {{"Retry-After", "Fri, 01 Jan 2027 00:05:00 GMT"}}),
       K::Retry, 300s},
      {"json://h.example.com/", answer(503, {{"Retry-After", "Thu, 31 Dec 2026 00:00:00 GMT"}}),
       K::Retry, 0s},
      {"json://h.example.com/", answer(429, {{"Retry-After", "99999999999"}}), K::Retry, 86400s},
      {"json://h.example.com/", answer(500), K::Retry, std::nullopt},
      {"json://h.example.com/", answer(404), K::Disable, std::nullopt},
      {"json://h.example.com/", answer(410, {{"Retry-After", "5"}}), K::Disable, std::nullopt},
      {"json://h.example.com/", answer(401), K::Disable, std::nullopt},
      {"json://h.example.com/", answer(308), K::Disable, std::nullopt},
      {"json://h.example.com/", answer(400), K::Retry,
       std::nullopt},  // this message, not the channel
      {"json://h.example.com/", answer(422), K::Retry, std::nullopt},
      {"discord://1/tok", none, K::Retry, std::nullopt},
      {"discord://1/tok", cut, K::Retry, std::nullopt},
      {"discord://1/tok", answer(429, {{"X-RateLimit-Reset-After", "2.25"}}), K::Retry, 3s},
      {"discord://1/tok", answer(429, {}, R"({"retry_after": 1.5, "global": false})"), K::Retry,
       2s},
      {"discord://1/tok",
       answer(204, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.8"}}),
       K::Delivered, 1s},
      {"discord://1/tok",
       answer(204, {{"X-RateLimit-Remaining", "3"}, {"X-RateLimit-Reset-After", "0.8"}}),
       K::Delivered, std::nullopt},
      {"tgram://1:tok/2",
       answer(429, {}, R"({"ok":false,"error_code":429,"parameters":{"retry_after":17}})"),
       K::Retry, 17s},
      {"tgram://1:tok/2", answer(403, {}, R"({"ok":false,"description":"bot was blocked"})"),
       K::Disable, std::nullopt},
      {"mailto://m.example.com?from=a@example.com", answer(250), K::Delivered, std::nullopt},
      {"mailto://m.example.com?from=a@example.com", answer(451), K::Retry, std::nullopt},
      {"mailto://m.example.com?from=a@example.com", answer(550), K::Disable, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.result.status));
    Attempt a = channel(c.url).judge(c.result, kNow);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.retryAfter, c.retryAfter);
    EXPECT_FALSE(a.why.empty());
    EXPECT_EQ(a.why.find("tok"), std::string::npos) << a.why;
  }
}

// --- end to end ---------------------------------------------------------------------

platform::client::Result sendAndWait(platform::client::Client& client, Request request) {
  std::promise<Result> outcome;
  auto ready = outcome.get_future();
  client.send(std::move(request), [&outcome](Result r) { outcome.set_value(std::move(r)); });
  return ready.get();
}

class ChannelDelivery : public ::testing::Test {
 protected:
  testing_support::HttpReceiver receiver;
  platform::client::Client client;
  ChannelBases bases{receiver.url("/discord"), receiver.url("/slack"), receiver.url("/telegram")};
  std::string host = "127.0.0.1:" + std::to_string(receiver.port());
};

TEST_F(ChannelDelivery, EachHttpKindReachesItsReceiver) {
  struct Case {
    std::string url;
    std::string target;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"json://" + host + "/in?secret=whsec_" + encodeBase64("k") + "&v=2", "/in?v=2",
       "application/json"},
      {"ntfy://" + host + "/deals", "/deals", "text/plain; charset=utf-8"},
      {"discord://55/tok-1", "/discord/api/webhooks/55/tok-1", "application/json"},
      {"slack://T1/B2/tok-2", "/slack/services/T1/B2/tok-2", "application/json"},
      {"tgram://7:tok-3/99", "/telegram/bot7:tok-3/sendMessage", "application/json"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url);
    Channel ch = channel(c.url, bases);
    Request request = ch.request(single(), kNow);
    Result r = sendAndWait(client, request);
    EXPECT_EQ(ch.judge(r, kNow).kind, Attempt::Kind::Delivered) << r.error;
    auto seen = receiver.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().header("Content-Type"), c.contentType);
    EXPECT_EQ(seen.back().body, request.body);
    for (const auto& [name, value] : request.headers) EXPECT_EQ(seen.back().header(name), value);
  }
}

TEST_F(ChannelDelivery, ARateLimitComesBackAsAWait) {
  receiver.answer({429, {{"Retry-After", "42"}}, "{}"});
  Channel ch = channel("ntfy://" + host + "/deals", bases);
  Attempt a = ch.judge(sendAndWait(client, ch.request(single(), kNow)), kNow);
  EXPECT_EQ(a.kind, Attempt::Kind::Retry);
  EXPECT_EQ(a.retryAfter, 42s);
  EXPECT_EQ(a.why, "HTTP 429 Too Many Requests");
}

TEST_F(ChannelDelivery, NoAnswerNamesTheRedactedUrlOnly) {
  auto port = testing_support::freePort();
  ChannelBases nowhere;
  nowhere.discord = "http://127.0.0.1:" + std::to_string(port);
  Channel ch = channel("discord://55/tok-secret", nowhere);
  Attempt a = ch.judge(sendAndWait(client, ch.request(single(), kNow)), kNow);
  EXPECT_EQ(a.kind, Attempt::Kind::Retry);
  EXPECT_EQ(a.why.find("tok-secret"), std::string::npos) << a.why;
  EXPECT_NE(a.why.find("discord://55/***"), std::string::npos) << a.why;
}

TEST(ChannelMail, DeliveredThroughStartTls) {
  if (!testing_support::SmtpReceiver::available()) GTEST_SKIP() << "python3-aiosmtpd missing";
  testing_support::TestPki pki;
  auto identity = pki.issue({"127.0.0.1"});
  ::setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
  testing_support::SmtpReceiver smtp(testing_support::SmtpReceiver::Mode::StartTls,
                                     identity.certificatePem, identity.keyPem);
  ASSERT_TRUE(smtp.running());
  platform::client::Client client;  // reads SSL_CERT_FILE now
  ::unsetenv("SSL_CERT_FILE");
  Channel ch = channel("mailto://mailer:pw@127.0.0.1:" + std::to_string(smtp.port()) +
                       "?from=alerts@example.com&to=me@example.net");
  Request request = ch.request(single(topic("Käse . at 50%")), kNow);
  Result r = sendAndWait(client, request);
  EXPECT_EQ(ch.judge(r, kNow).kind, Attempt::Kind::Delivered) << r.error;
  auto got = smtp.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "alerts@example.com");
  EXPECT_EQ(got[0].to, std::vector<std::string>{"me@example.net"});
  EXPECT_EQ(got[0].login, "mailer");
  EXPECT_EQ(got[0].data, request.body);

  Channel refused = channel("mailto://127.0.0.1:" + std::to_string(smtp.port()) +
                            "?from=alerts@example.com&to=refuse@example.net");
  Attempt a = refused.judge(sendAndWait(client, refused.request(single(), kNow)), kNow);
  EXPECT_EQ(a.kind, Attempt::Kind::Disable) << a.why;
}

}  // namespace
