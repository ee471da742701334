// A client that opens with the HTTP/2 preface on the HTTP listener gets what
// an HTTP/1.1 server answers those bytes: the preface's request line is one
// HTTP/1.1 request ("PRI *" with version HTTP/2.0), its "SM" line a
// malformed one (400, and the connection ends), and no HTTP/2 frame is ever
// sent (the server speaks HTTP/1.x and FastCGI; the framing and HPACK
// functions stay for scripts).
#include <gtest/gtest.h>

#include <string>

#include "http2/http2.h"
#include "http_support.h"

using namespace tavun::http;
namespace h2 = tavun::http2;

namespace {

HttpResponse answer(const HttpRequest& r) {
    HttpResponse out;
    out.body = r.method + " " + r.path + " " + r.version;
    return out;
}

TEST(Http2Preface, AnsweredAsHttp11) {
    http_test::Server s(answer);
    http_test::Client c(s.port());
    ASSERT_TRUE(c.ok());
    h2::Frame settings;
    settings.type = 0x4;
    c.send(std::string(h2::PREFACE) + h2::serialize_frame(settings));
    std::string first = c.read_response();
    EXPECT_EQ(http_test::status_line(first), "HTTP/1.1 200 OK");
    EXPECT_EQ(http_test::body_of(first), "PRI * HTTP/2.0");
    std::string rest = c.read_all();
    EXPECT_EQ(http_test::status_line(rest), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(rest.find("HTTP/1.1 400 Bad Request"), 0u) << "nothing but HTTP/1.1 answers";
}

}  // namespace
