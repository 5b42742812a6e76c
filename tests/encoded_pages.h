#pragma once
// Pages in legacy encodings, with non-ASCII text in the paths and queries of their links, as
// sites in those encodings write them. Each declares its encoding in a different way (the
// Content-Type header, <meta charset>, <meta http-equiv>). Shared by the tests that compare the
// links found in them with the ones Chromium resolves, and by the crawl over them.

#include <string>
#include <vector>

namespace skimrook::test {

struct EncodedPage {
  const char* encoding;      // the encoding a browser reads the page in
  const char* path;          // where the fixture server serves it
  const char* content_type;  // the Content-Type header it is served with
  std::string body;
};

inline const std::vector<EncodedPage>& encoded_pages() {
  static const std::vector<EncodedPage> pages = {
      {"windows-1252", "/latin/index.html", "text/html; charset=iso-8859-1",
       "<!doctype html><title>Caf\xE9</title><a href=\"caf\xE9.html\">1</a> <a href=\"/men\xFC/cr\xE8me.html?q=cr\xE8me"
       "&amp;p=\x80\">2</a> <a href=\"plain?q=&#x416;&#xe9;\">3</a> <a href=\"/&#x416;/x?z=\xFF\">4</a>"},
      {"windows-1251", "/cyr/index.html", "text/html",
       "<!doctype html><meta charset=\"windows-1251\"><title>\xCF\xF0\xE8\xE2\xE5\xF2</title><a href=\"/\xEF\xF0\xE8"
       "\xE2\xE5\xF2/?w=\xEF\xF0\xE8\xE2\xE5\xF2\">1</a> <a href=\"\xF1\xF2\xF0\xE0\xED\xE8\xF6\xE0.html?q=\xC6\xE6"
       "&amp;n=1\">2</a>"},
      {"Shift_JIS", "/ja/index.html", "text/html",
       "<!doctype html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"
       "<title>\x93\xFA\x96{</title></head><body><a href=\"/\x93\xFA\x96{\x8C\xEA.html\">1</a> <a href=\"\x8C\x9F"
       "\x8D\xF5?q=\x93\xFA\x96{\x8C\xEA&amp;k=\x83\\\x95\\\">2</a> <a href=\"/\x83J\x83^\x83J\x83i/?q=\xB6\xC0\">3</a>"
       "</body></html>"},
      {"gb18030", "/zh/index.html", "text/html; charset=gb18030",
       "<!doctype html><title>\xD6\xD0\xCE\xC4</title><a href=\"/\xD6\xD0\xCE\xC4/\xD2\xB3\xC3\xE6.html?q=\xD6\xD0\xCE"
       "\xC4\">1</a> <a href=\"s?q=\x94"
       "9\xFC"
       "6&amp;e=\xA2\xE3\">2</a>"},
      {"EUC-KR", "/ko/index.html", "text/html; charset=euc-kr",
       "<!doctype html><title>\xC7\xD1\xB1\xB9\xBE\xEE</title><a href=\"/\xC7\xD1\xB1\xB9\xBE\xEE?q=\xC7\xD1\xB1\xB9"
       "\xBE\xEE\">1</a> <a href=\"\xB0\xCB\xBB\xF6.html?q=\x8C"
       "c\">2</a>"},
      {"GBK", "/gbk/index.html", "text/html",
       "<!doctype html><meta charset=gb2312><title>\xD6\xD0\xCE\xC4</title><a href=\"/\xD6\xD0?q=\xD6\xD0&amp;e=\x80"
       "\">1</a>"},
      {"UTF-8", "/utf8/index.html", "text/html; charset=utf-8",
       "<!doctype html><title>Caf\xC3\xA9</title><a href=\"caf\xC3\xA9.html?q=cr\xC3\xA8me\">1</a> <a href=\"/bad\xFF"
       "?q=\xE6\x97\xA5\">2</a>"},
      {"UTF-16LE", "/utf16/index.html", "text/html",
       std::string("\xFF\xFE<\x00"
                   "a\x00 \x00h\x00r\x00"
                   "e\x00"
                   "f\x00=\x00\"\x00/\x00\xE9\x00?\x00q\x00=\x00\x16\x04\"\x00>\x00x\x00<\x00/\x00"
                   "a\x00>\x00",
                   46)},
  };
  return pages;
}

}  // namespace skimrook::test
