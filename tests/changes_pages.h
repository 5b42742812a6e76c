#pragma once
// Pages for the comparison tests, each drawn the same way in two versions so that a test knows
// where they differ: antialiased text at a known place, a block at a known place, a page of a
// given height.

#include <string>

namespace skimrook::test {

// Where the block of block_page sits, in CSS pixels (the captures use a device scale of 1).
inline constexpr int kBlockX = 300;
inline constexpr int kBlockY = 420;
inline constexpr int kBlockSize = 128;
// The line of article_page that holds the word that may change: it starts at this height and is
// less than this many pixels tall.
inline constexpr int kWordLineY = 360;
inline constexpr int kWordLineHeight = 40;

// Paragraphs of antialiased text in a serif and a sans-serif face, at sizes and positions where
// edge pixels are partly covered; `word` sits in the line at kWordLineY.
inline std::string article_page(const std::string& title, const std::string& word) {
  std::string lorem =
      "Skimrook keeps a faithful record of each page: its words, its pictures and its links, as they "
      "stood when the page was captured. ";
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
         "</title><style>body{margin:0;background:#fdfdf8;color:#222}"
         "p{position:absolute;left:37.3px;width:700px;margin:0}"
         ".a{top:40.5px;font:15.5px serif}.b{top:180.25px;font:italic 17px sans-serif;color:#4a4a6a}"
         ".w{top:" +
         std::to_string(kWordLineY) +
         "px;font:bold 22px sans-serif;line-height:30px;white-space:nowrap}"
         "</style></head><body><p class=a>" +
         lorem + lorem + lorem + "</p><p class=b>" + lorem + lorem + "</p><p class=w>The price today is " + word +
         " per night</p><div style=\"height:700px\"></div></body></html>";
}

// Text above a block of kBlockSize square at (kBlockX, kBlockY) in `colour`.
inline std::string block_page(const std::string& title, const std::string& colour) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
         "</title><style>body{margin:0;background:#fff;font:16px sans-serif}</style></head><body>"
         "<p style=\"margin:20px\">A block of colour below, drawn at a known place.</p>"
         "<div style=\"position:absolute;left:" +
         std::to_string(kBlockX) + "px;top:" + std::to_string(kBlockY) + "px;width:" + std::to_string(kBlockSize) +
         "px;height:" + std::to_string(kBlockSize) + "px;background:" + colour +
         "\"></div><div style=\"height:800px\"></div></body></html>";
}

// Text at the top of a page `height` CSS pixels tall.
inline std::string page_of(const std::string& title, int height) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
         "</title><style>body{margin:0;font:16px sans-serif}</style></head><body><div style=\"height:" +
         std::to_string(height) + "px\"><p style=\"margin:20px\">Words at the top of the page.</p></div></body></html>";
}

}  // namespace skimrook::test
