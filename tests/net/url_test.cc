// Url parsing and writing, and the cookie jar of the configuration connection.
#include <gtest/gtest.h>

#include "net/cookie_jar.h"
#include "net/url.h"

namespace {

// An ordered list of key and value pairs, so comparing two of them also checks the order and any
// repeated keys.
typedef Url::ParamList Params;

// Each row parses one text, checks every part, then writes the Url again. The written form need
// not equal the input: the port is always spelled out, a key with an empty value loses its "=",
// and an empty query or fragment loses its "?" or "#". In "x=1&y&=z&=" the piece "=z" becomes the
// key z with no value, and the lone "=" adds nothing.
TEST(Url, ParseTextTable) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    Params params;
    const char* fragment;
    const char* written;
  } cases[] = {
      {"rtsp://10.0.0.9/media", "rtsp", "10.0.0.9", 554, "/media", {}, "", "rtsp://10.0.0.9:554/media"},
      {"rtsp://cam:8080", "rtsp", "cam", 8080, "/", {}, "", "rtsp://cam:8080/"},
      // A colon with nothing after it keeps the scheme's port.
      {"rtsp://cam:", "rtsp", "cam", 554, "/", {}, "", "rtsp://cam:554/"},
      // Schemes are compared exactly: upper case gets no RTSP default.
      {"RTSP://cam/", "RTSP", "cam", 80, "/", {}, "", "RTSP://cam:80/"},
      {"http://cam/x", "http", "cam", 80, "/x", {}, "", "http://cam:80/x"},
      {"ftp://cam/x", "ftp", "cam", 80, "/x", {}, "", "ftp://cam:80/x"},
      {"rtsp://cam/a?x=1&y&=z&=#top",
       "rtsp",
       "cam",
       554,
       "/a",
       {{"x", "1"}, {"y", ""}, {"z", ""}},
       "top",
       "rtsp://cam:554/a?x=1&y&z#top"},
      {"http://cam:99999/", "http", "cam", 65535, "/", {}, "", "http://cam:65535/"},
      {"http://cam:abc/", "http", "cam", 0, "/", {}, "", "http://cam:0/"},
      {"http://cam: 81/", "http", "cam", 81, "/", {}, "", "http://cam:81/"},
      {"http://cam:80:90/p", "http", "cam", 80, "/p", {}, "", "http://cam:80/p"},
      // Credentials in the text are not recognised: "@" is an ordinary byte.
      {"http://user:pw@cam/", "http", "user", 0, "/", {}, "", "http://user:0/"},
      // An empty path stays empty.
      {"http://cam?x=1", "http", "cam", 80, "", {{"x", "1"}}, "", "http://cam:80?x=1"},
      // A "?" after the "#" belongs to the fragment.
      {"http://cam/p#frag?x=1", "http", "cam", 80, "/p", {}, "frag?x=1", "http://cam:80/p#frag?x=1"},
      {"http://cam/p?", "http", "cam", 80, "/p", {}, "", "http://cam:80/p"},
      {"http://cam/p?a=1=2&b=&c", "http", "cam", 80, "/p", {{"a", "1"}, {"b", ""}, {"c", ""}}, "",
       "http://cam:80/p?a=1&b&c"},
      {"http://", "http", "", 80, "/", {}, "", "http://:80/"},
      {"rtsp://cam/live/ch1?k=v#", "rtsp", "cam", 554, "/live/ch1", {{"k", "v"}}, "", "rtsp://cam:554/live/ch1?k=v"},
  };
  for (const Case& c : cases) {
    Url url(c.text);
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.params, c.params) << c.text;
    EXPECT_EQ(url.fragment, c.fragment) << c.text;
    EXPECT_EQ(url.ToString(), c.written) << c.text;
    // Holds for the row with "user:pw@cam" too: there "user" is taken as the host, and "pw@cam"
    // stands where the port belongs and reads as 0.
    EXPECT_EQ(url.user, "");
  }
}

// Without "://" the text is refused as a whole, so neither its path nor its query reaches the Url.
// The login is compared separately because ToString leaves it out.
TEST(Url, TextWithoutSchemeChangesNothing) {
  Url url("rtsp://cam:9000/x?a=1#f", "u", "p");
  Url before = url;
  url.ParseText("cam/y?b=2");
  EXPECT_EQ(url.ToString(), before.ToString());
  EXPECT_EQ(url.user, "u");
  EXPECT_EQ(url.password, "p");

  // Nothing is parsed here, so these are the values a Url starts with.
  Url fresh("no scheme here");
  EXPECT_EQ(fresh.scheme, "");
  EXPECT_EQ(fresh.port, 80);
  EXPECT_EQ(fresh.path, "/");
}

TEST(Url, PathWrittenAfterThePort) {
  Url url;
  url.scheme = "rtsp";
  url.host = "cam";
  url.port = 554;
  url.path = "a";  // one character without a slash: written straight after the port
  EXPECT_EQ(url.ToString(), "rtsp://cam:554a");
  // With two characters the missing slash is supplied on writing; the path field itself is set
  // without one.
  url.path = "ab";
  EXPECT_EQ(url.ToString(), "rtsp://cam:554/ab");
  url.path = "";
  EXPECT_EQ(url.ToString(), "rtsp://cam:554");
}

TEST(Url, BuiltFromParts) {
  Url live("rtsp", "10.1.1.5", 554, "live", "admin", "secret");
  EXPECT_EQ(live.ToString(), "rtsp://10.1.1.5:554/live");
  EXPECT_EQ(live.user, "admin");
  EXPECT_EQ(live.password, "secret");

  // The path argument may carry a query: the part before "?" becomes the path and the rest is
  // split into params.
  Url query("http", "cam", 8080, "/cgi-bin/x?a=1", "", "");
  EXPECT_EQ(query.port, 8080);
  EXPECT_EQ(query.path, "/cgi-bin/x");
  EXPECT_EQ(query.params, (Params{{"a", "1"}}));

  // An explicit port wins over the scheme's default.
  EXPECT_EQ(Url("rtsp", "cam", 80, "/", "", "").port, 80);
  EXPECT_EQ(Url("rtsp", "cam", 8554, "", "", "").ToString(), "rtsp://cam:8554/");
}

TEST(Url, ParamsAndQueryText) {
  Url url("http://10.1.2.3/cgi-bin/adm/param_set.cgi");
  EXPECT_EQ(url.QueryString(), "");
  EXPECT_EQ(url.PathAndQuery(), "/cgi-bin/adm/param_set.cgi");
  url.AddParam("API_MODE", "image_q_param");
  // The number is kept as decimal text, sign included.
  url.AddParam("alc_level", -5);
  url.AddParam("flag", "");
  url.AddParam("alc_level", 7);  // keys may repeat
  EXPECT_EQ(url.QueryString(), "?API_MODE=image_q_param&alc_level=-5&flag&alc_level=7");
  EXPECT_EQ(url.PathAndQuery(), "/cgi-bin/adm/param_set.cgi?API_MODE=image_q_param&alc_level=-5&flag&alc_level=7");
  // Four params are present, so the new ones start at index 4. The empty piece between the two "&"
  // is skipped and the "=" before x is dropped, which leaves page=all, x=y and z: 4 + 3 = 7.
  url.SetQuery("page=all&&=x=y&z");  // appended
  EXPECT_EQ(url.params.size(), 7u);
  EXPECT_EQ(url.params[4], (std::pair<std::string, std::string>("page", "all")));
  EXPECT_EQ(url.params[5], (std::pair<std::string, std::string>("x", "y")));
  EXPECT_EQ(url.params[6], (std::pair<std::string, std::string>("z", "")));
}

// Set keeps the value a name already has, while Merge overwrites it and also takes over the other
// jar's path.
TEST(CookieJar, SetKeepsMergeReplaces) {
  CookieJar jar;
  EXPECT_FALSE(jar.HasCookies());
  jar.Set("b", "2");
  jar.Set("a", "1");
  jar.Set("a", "changed");
  EXPECT_EQ(jar.cookies.at("a"), "1");
  jar.path = "/";
  // Cookies are written in name order, not in the order they were set, with the path last.
  EXPECT_EQ(jar.ToHeaderText(), "a=1; b=2; Path=/");

  CookieJar update;
  update.Set("a", "9");
  update.Set("c", "3");
  jar.Merge(update);  // update has no path: the jar's path goes too
  // a is replaced, b is kept because the update lacks it, and c is added. An empty path writes no
  // "Path=" item.
  EXPECT_EQ(jar.ToHeaderText(), "a=9; b=2; c=3");
  update.path = "/cgi-bin";
  jar.Merge(update);
  EXPECT_EQ(jar.path, "/cgi-bin");

  // Clear empties the path as well as the cookies, so the header text is empty too.
  jar.Clear();
  EXPECT_FALSE(jar.HasCookies());
  EXPECT_EQ(jar.path, "");
  EXPECT_EQ(jar.ToHeaderText(), "");
}

}  // namespace
