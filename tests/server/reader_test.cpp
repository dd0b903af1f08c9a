// Reading request bodies and query strings into records, on a running server
// and directly.

#include <gtest/gtest.h>

#include "support/server_fixture.h"
#include "server/auth.h"
#include "server/reader.h"
#include "server/reply.h"

namespace servertest {
namespace {

using server::Ctx;

// Drives the server's body and query readers through small handlers that send back what they were
// given, so a test can compare the parsed value or the text of the refusal. reader_routes() ties
// the handlers to the wrappers under test, and ReaderTest runs a server on those routes, with
// post() adding the key and the content type. A request has to pass the key check, then the length
// limit, then the parser before a JSON handler sees it. The Records test calls the reader
// functions directly and needs no server.
rt::Task<Response> echo_cursor(Ctx, server::CursorParams p) { co_return server::json_reply({{"show", p.show}}); }
rt::Task<Response> echo_vd(Ctx, server::VdParams p) {
  // A field left out and a field sent as null both arrive as an empty optional, so both show up as
  // null in the reply.
  auto opt = [](const std::optional<std::int32_t>& v) { return v ? rt::Json(*v) : rt::Json(nullptr); };
  co_return server::json_reply({{"width", opt(p.width)}, {"height", opt(p.height)}, {"fps", opt(p.fps)}});
}
rt::Task<Response> echo_query(Ctx, server::InfoQuery q) {
  co_return server::json_reply({{"ip", q.ip ? rt::Json(*q.ip) : rt::Json(nullptr)}});
}
rt::Task<Response> body_size(Ctx c) { co_return server::json_reply({{"size", c.req.body().size()}}); }

// post_json applies the content type and JSON rules, while plain post hands over the body as it
// came, which is why the limit tests can send arbitrary bytes to /t/raw. with_limit raises the
// limit for /t/big alone to 64 MiB; /t/raw stays at 2 MiB.
std::vector<server::Route> reader_routes() {
  return {
      server::post_json<server::CursorParams>("/t/cursor", echo_cursor),
      server::post_json<server::VdParams>("/t/vd", echo_vd),
      server::get("/t/query", server::with_query<server::InfoQuery>(echo_query)),
      server::post("/t/raw", body_size),
      server::with_limit(server::post("/t/big/*rest", body_size), 64 * 1024 * 1024),
  };
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  // The key goes in a header, which leaves the path as the test wrote it. An empty content_type
  // adds no Content-Type header at all, so the missing header can be tested as well.
  Response post(const std::string& path, std::string body, std::string content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> h{{"X-Quillmar-Key", server::auth::current_key()}};
    if (!content_type.empty()) {
      h.emplace_back("Content-Type", content_type);
    }
    return fetch(srv.port(), http::verb::post, path, h, std::move(body));
  }
  TempHome home;
  TestServer srv{reader_routes()};
};

// UNFIT opens a 422: the body is JSON but does not match the record. UNPARSABLE opens a 400: the
// text could not be read as JSON, or went past one of the parser's limits.
constexpr std::string_view UNFIT = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view UNPARSABLE = "Failed to parse the request body as JSON: ";

TEST_F(ReaderTest, ContentTypeRules) {
  struct Case {
    std::string content_type;
    bool accepted;
  };
  // The header is read as a media type and not compared as text: letter case and well-formed
  // parameters do not matter, but a parameter without a value spoils the whole header. The type
  // must be application, and the subtype json or one ending in +json. So text/json fails, while
  // application/+json passes with nothing before the suffix.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.quillmar+json", true},
      {"application/ld+JSON;profile=\"x y\"", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", true},
      {"application", false},
      {"application/json; charset", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The body is valid in every row, so the header alone decides the outcome.
    auto r = post("/t/cursor", R"({"show":true})", c.content_type);
    if (c.accepted) {
      EXPECT_EQ(r.result(), http::status::ok) << c.content_type;
    } else {
      EXPECT_EQ(r.result(), http::status::unsupported_media_type) << c.content_type;
      EXPECT_EQ(r.body(), "Expected request with `Content-Type: application/json`") << c.content_type;
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ReaderTest, ObjectAndArrayForms) {
  struct Case {
    std::string body;
    http::status status;
    std::string reply;  // the whole reply, or the start of a refusal
  };
  const std::vector<Case> cases = {
      {R"({"show":true})", http::status::ok, R"({"show":true})"},
      {R"({"show":false,"x":[1,{"y":2}],"x":3})", http::status::ok, R"({"show":false})"},
      {"[true]", http::status::ok, R"({"show":true})"},
      {" \t\r\n{\"show\" : true} \n", http::status::ok, R"({"show":true})"},
      {R"({"show":true} and then anything)", http::status::ok, R"({"show":true})"},
      {R"({"sh\u006fw":true})", http::status::ok, R"({"show":true})"},
      {"{}", http::status::unprocessable_entity, std::string(UNFIT) + "missing field `show`"},
      {R"({"Show":true})", http::status::unprocessable_entity, std::string(UNFIT) + "missing field `show`"},
      {R"({"show":1})", http::status::unprocessable_entity, std::string(UNFIT) + "show: invalid type: integer `1`"},
      {R"({"show":null})", http::status::unprocessable_entity, std::string(UNFIT) + "show: invalid type: null"},
      {R"({"show":true,"show":false})", http::status::unprocessable_entity,
       std::string(UNFIT) + "duplicate field `show`"},
      {"[]", http::status::unprocessable_entity, std::string(UNFIT) + "invalid length 0"},
      {"[true,false]", http::status::unprocessable_entity, std::string(UNFIT) + "invalid length 2"},
      {"true", http::status::unprocessable_entity, std::string(UNFIT) + "invalid type: boolean `true`"},
      {"null", http::status::unprocessable_entity, std::string(UNFIT) + "invalid type: null"},
      {"", http::status::bad_request, std::string(UNPARSABLE)},
      {"{\"show\":tru", http::status::bad_request, std::string(UNPARSABLE)},
      {"{\"show\":true", http::status::bad_request, std::string(UNPARSABLE)},
      {"{'show':true}", http::status::bad_request, std::string(UNPARSABLE)},
      {"{\"show\":true,}", http::status::bad_request, std::string(UNPARSABLE)},
  };
  for (const auto& c : cases) {
    auto r = post("/t/cursor", c.body);
    EXPECT_EQ(r.result(), c.status) << c.body;
    if (c.status == http::status::ok) {
      EXPECT_EQ(r.body(), c.reply) << c.body;
    } else {
      // Only the start is compared, because the message goes on with further detail and the
      // position, which DetailsEndWithThePosition checks.
      EXPECT_TRUE(r.body().starts_with(c.reply)) << c.body << " -> " << r.body();
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ReaderTest, DetailsEndWithThePosition) {
  auto missing = post("/t/cursor", "{\n  \"x\": 1\n}");
  EXPECT_EQ(missing.body(), std::string(UNFIT) + "missing field `show` at line 3 column 1");
  auto dup = post("/t/cursor", R"({"show":true,"show":false})");
  // Column 19 is the closing quote of the second "show": the repeat is refused on its name, before
  // its value is read.
  EXPECT_EQ(dup.body(), std::string(UNFIT) + "duplicate field `show` at line 1 column 19");
  auto wrong = post("/t/cursor", R"({"show":"yes"})");
  // The string fills columns 9 to 13, and the position given is the one just after it.
  EXPECT_EQ(wrong.body(), std::string(UNFIT) + "show: invalid type: string \"yes\", expected a boolean at line 1 column 14");
  auto empty = post("/t/cursor", "");
  EXPECT_TRUE(empty.body().ends_with(" at line 1 column 0")) << empty.body();
}

TEST_F(ReaderTest, NestingLimit) {
  // The outer object counts as one level, so depth - 1 arrays go inside it: nested(128) is one
  // object around 127 arrays. depth must be at least 1. The arrays sit in an unknown member, which
  // shows that skipped values count towards the limit too.
  auto nested = [](int depth) {
    return std::string(R"({"show":true,"x":)") + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_EQ(post("/t/cursor", nested(128)).result(), http::status::ok);
  auto deep = post("/t/cursor", nested(129));
  EXPECT_EQ(deep.result(), http::status::bad_request);
  EXPECT_TRUE(deep.body().starts_with(UNPARSABLE)) << deep.body();
}

// A 2 MiB body of empty objects would take about 55 MiB as values.
TEST_F(ReaderTest, BodiesThatWouldTakeFarMoreThanTheirLengthAreRefused) {
  std::string pad;
  // About 90 kB holding 30,001 empty objects still passes, so the limit does not hit bodies that
  // are merely long lists.
  for (int i = 0; i < 30'000; ++i) {
    pad += "{},";
  }
  EXPECT_EQ(post("/t/cursor", R"({"show":true,"x":[)" + pad + "{}]}").result(), http::status::ok);
  // Stops within 64 bytes of 2 MiB. The text around the padding takes 22 bytes, so the body stays
  // under the length limit and the refusal must come from the number of values, about 699,000
  // here.
  while (pad.size() < (2u << 20) - 64) {
    pad += "{},";
  }
  auto heavy = post("/t/cursor", R"({"show":true,"x":[)" + pad + "{}]}");
  EXPECT_EQ(heavy.result(), http::status::bad_request);
  EXPECT_TRUE(heavy.body().starts_with(std::string(UNPARSABLE) + "more values than a request may hold at line 1"))
      << heavy.body();
}

TEST_F(ReaderTest, IntegerFields) {
  struct Case {
    std::string body;
    http::status status;
    std::string reply;
  };
  // A number written with a point or an exponent is refused even if it is whole, as 1.0 and 1e3
  // are. The range is that of i32, so 2147483648 is one too many. An object may leave fields out,
  // but an array needs all three in the order width, height, fps, with null for an unset one.
  // Replies list the members sorted by name, not in the order echo_vd gives them.
  const std::vector<Case> cases = {
      {R"({"width":1920,"height":1080,"fps":60})", http::status::ok, R"({"fps":60,"height":1080,"width":1920})"},
      {R"({})", http::status::ok, R"({"fps":null,"height":null,"width":null})"},
      {R"({"width":null,"fps":-5})", http::status::ok, R"({"fps":-5,"height":null,"width":null})"},
      {"[1,2,3]", http::status::ok, R"({"fps":3,"height":2,"width":1})"},
      {"[1,2,null]", http::status::ok, R"({"fps":null,"height":2,"width":1})"},
      {"[1,2]", http::status::unprocessable_entity, std::string(UNFIT) + "invalid length 2, expected struct VdParams with 3 elements"},
      {R"({"width":1.0})", http::status::unprocessable_entity, std::string(UNFIT) + "width: invalid type: floating point"},
      {R"({"width":1e3})", http::status::unprocessable_entity, std::string(UNFIT) + "width: invalid type: floating point"},
      {R"({"width":2147483648})", http::status::unprocessable_entity, std::string(UNFIT) + "width: invalid value: integer `2147483648`, expected i32"},
      {R"({"height":-2147483649})", http::status::unprocessable_entity, std::string(UNFIT) + "height: invalid value"},
      {R"({"fps":"60"})", http::status::unprocessable_entity, std::string(UNFIT) + "fps: invalid type: string \"60\", expected i32"},
  };
  for (const auto& c : cases) {
    auto r = post("/t/vd", c.body);
    EXPECT_EQ(r.result(), c.status) << c.body;
    if (c.status == http::status::ok) {
      EXPECT_EQ(r.body(), c.reply) << c.body;
    } else {
      EXPECT_TRUE(r.body().starts_with(c.reply)) << c.body << " -> " << r.body();
    }
  }
}

TEST(Records, UnsignedFieldsRefuseMinus) {
  auto req = make_request(http::verb::post, "/", "localhost");
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"display":-1})";
  // read_json returns either the record or a finished refusal, so the alternative it holds tells
  // the outcome.
  auto r = server::read_json<server::CaptureParams>(req);
  ASSERT_TRUE(std::holds_alternative<Response>(r));
  EXPECT_TRUE(std::get<Response>(r).body().find("display: invalid value: integer `-1`, expected u64") !=
              std::string::npos);
  // Both values are the largest that fit: 2^64 - 1 for display and 2^32 - 1 for fps. The next body
  // has fps at 2^32, one too many.
  req.body() = R"({"display":18446744073709551615,"fps":4294967295})";
  auto ok = server::read_json<server::CaptureParams>(req);
  ASSERT_TRUE(std::holds_alternative<server::CaptureParams>(ok));
  EXPECT_EQ(std::get<server::CaptureParams>(ok).display, 18446744073709551615ull);
  req.body() = R"({"fps":4294967296})";
  EXPECT_TRUE(std::holds_alternative<Response>(server::read_json<server::CaptureParams>(req)));
  // The lenient form: anything unreadable is no body at all.
  req.body() = "not json";
  EXPECT_FALSE(server::read_json_or_none<server::CaptureParams>(req).has_value());
}

TEST_F(ReaderTest, BodyLimits) {
  // Spaces are enough: the length is refused before the body is parsed, which would otherwise end
  // in a 400.
  std::string three_mib(3 * 1024 * 1024, ' ');
  auto over = post("/t/cursor", three_mib);
  EXPECT_EQ(over.result(), http::status::payload_too_large);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  // The limit itself is still allowed: 2097152 bytes pass and one more is refused.
  EXPECT_EQ(post("/t/raw", std::string(2 * 1024 * 1024, 'x'), "").body(), R"({"size":2097152})");
  EXPECT_EQ(post("/t/raw", std::string(2 * 1024 * 1024 + 1, 'x'), "").result(), http::status::payload_too_large);
  EXPECT_EQ(post("/t/big/x", three_mib, "").body(), R"({"size":3145728})");

  // A chunked body has no length up front: the limit stops it while it is read.
  Client c(srv.port());
  std::string head = "POST /t/raw HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Quillmar-Key: " +
                     server::auth::current_key() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  c.write_raw(head);
  // Each chunk carries 1 MiB, announced in hex as 100000. Two of them just reach the limit and the
  // third goes over it.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1024 * 1024, std::string(1024 * 1024, 'y'));
  Response r;
  try {
    for (int i = 0; i < 3; ++i) {
      c.write_raw(chunk);
    }
  } catch (const std::exception&) {
    // the server may close before everything is written
  }
  // The reply is read even after a failed write, since the server may have answered and closed
  // before the last chunk went out.
  r = c.read();
  EXPECT_EQ(r.result(), http::status::payload_too_large);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ReaderTest, UnauthenticatedBodyIsNeverRead) {
  // A head announcing 100 MiB without a key is refused at once, with nothing sent after it.
  Client c(srv.port());
  // Only the head is sent, so a server that waited for the body would not answer. The 403 also
  // shows that the key is checked before the length, as the same head with a key below gets a 413.
  c.write_raw("POST /t/raw HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 104857600\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.result(), http::status::forbidden);
  EXPECT_TRUE(c.closed_by_peer());
  // With the key, a body over the limit is refused from its announced length alone.
  Client k(srv.port());
  k.write_raw("POST /t/raw HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Quillmar-Key: " + server::auth::current_key() +
              "\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(k.read().result(), http::status::payload_too_large);
}

TEST_F(ReaderTest, ExpectContinueIsAnswered) {
  Client c(srv.port());
  c.write_raw("POST /t/raw HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Quillmar-Key: " + server::auth::current_key() +
              "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 is read as a response of its own. The body is held back until it arrives, and
  // the next read gives the final reply.
  auto interim = c.read();
  EXPECT_EQ(interim.result(), http::status::continue_);
  c.write_raw("hello");
  EXPECT_EQ(c.read().body(), R"({"size":5})");
}

TEST_F(ReaderTest, QueryStrings) {
  // Added after the query under test, so a row is followed by & and not by the end of the target:
  // "?ip" is sent as "?ip&key=...".
  const std::string k = "&key=" + server::auth::current_key();
  struct Case {
    std::string query;
    http::status status;
    std::string reply;
  };
  // A name without = counts as an empty value, + as a space and %2B as a plus sign. Names are
  // decoded as well, so %69p is ip. A percent sign without two hex digits after it is kept as it
  // stands. A repeated field gives 400 here, where a JSON body gives 422.
  const std::vector<Case> cases = {
      {"?x=1", http::status::ok, R"({"ip":null})"},
      {"?ip=10.0.0.9", http::status::ok, R"({"ip":"10.0.0.9"})"},
      {"?ip=", http::status::ok, R"({"ip":""})"},
      {"?ip", http::status::ok, R"({"ip":""})"},
      {"?ip=a+b%20c%2B", http::status::ok, R"({"ip":"a b c+"})"},
      {"?%69p=x", http::status::ok, R"({"ip":"x"})"},
      {"?ip=100%", http::status::ok, R"({"ip":"100%"})"},
      {"?ip=1.2.3.4&ip=5.6.7.8", http::status::bad_request, "Failed to deserialize query string: duplicate field `ip`"},
  };
  for (const auto& c : cases) {
    auto r = fetch(srv.port(), http::verb::get, "/t/query" + c.query + k);
    EXPECT_EQ(r.result(), c.status) << c.query;
    EXPECT_EQ(r.body(), c.reply) << c.query;
  }
}

}  // namespace
}  // namespace servertest
