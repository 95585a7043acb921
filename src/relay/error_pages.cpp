#include "relay/error_pages.hpp"

#include <string>

namespace fg::relay {
namespace {

// Shared layout: a light grey page with one white card; the heading is also the title.
constexpr std::string_view kStyle = R"(<style>
html, body {
  margin: 0;
  padding: 0;
  width: 100%;
  height: 100%;
}
body {
  background-color: rgb(241, 241, 241);
  font-family: "Microsoft YaHei", "PingFang SC", "Hiragino Sans GB", "Noto Sans CJK SC", sans-serif;
  color: rgb(51, 51, 51);
  font-size: 14px;
  line-height: 1.7;
}
.wrapper {
  display: flex;
  align-items: center;
  justify-content: center;
  min-height: 100%;
  padding: 2em 0;
  box-sizing: border-box;
}
.card {
  width: 35em;
  max-width: 92%;
  background-color: rgb(255, 255, 255);
  border-radius: 6px;
  box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08);
  padding: 2.2em 2.6em 2em;
  box-sizing: border-box;
}
.card h1 {
  margin: 0 0 0.8em;
  font-size: 1.9em;
  font-weight: 500;
  color: rgb(34, 34, 34);
  border-bottom: 1px solid rgb(232, 232, 232);
  padding-bottom: 0.5em;
}
.card p {
  margin: 0.6em 0;
}
.card ul {
  margin: 0.4em 0 0.8em;
  padding-left: 1.4em;
}
.card li {
  margin: 0.2em 0;
}
.card .hint {
  color: rgb(119, 119, 119);
  font-size: 0.92em;
}
.tooltip {
  display: none;
  visibility: hidden;
  position: absolute;
  z-index: 1070;
  width: 0;
  height: 0;
  overflow: hidden;
  font-size: 12px;
  line-height: 1.5;
  opacity: 0;
}
.tooltip .tooltip-arrow {
  position: absolute;
  width: 0;
  height: 0;
  border-color: transparent;
  border-style: solid;
}
.tooltip .tooltip-inner {
  max-width: 200px;
  padding: 3px 8px;
  color: rgb(255, 255, 255);
  text-align: center;
  background-color: rgb(0, 0, 0);
  border-radius: 4px;
}
@media (max-width: 600px) {
  body {
    font-size: 13px;
  }
  .card {
    padding: 1.6em 1.4em 1.4em;
  }
  .card h1 {
    font-size: 1.5em;
  }
}
</style>)";

// The empty, invisible tooltip block that follows the card.
constexpr std::string_view kTooltip = R"(<div class="tooltip" aria-hidden="true">
  <div class="tooltip-arrow"></div>
  <div class="tooltip-inner"><span class="tooltip-title"></span><span class="tooltip-text"></span></div>
</div>)";

std::string page(std::string_view head, std::string_view title, std::string_view ownerChecks) {
  std::string out(head);
  out += "\n<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += title;
  out += "</title>\n";
  out += kStyle;
  out += "\n</head>\n<body>\n<div class=\"wrapper\">\n<div class=\"card\">\n<h1>";
  out += title;
  out += "</h1>\n<p>您正在访问的网站或服务暂时无法使用。</p>\n"
         "<p>如果您是网站管理员，请检查：</p>\n<ul>\n";
  out += ownerChecks;
  out += "</ul>\n<p class=\"hint\">如果您是普通访客，请尝试联系网站管理员，或稍后再试。</p>\n</div>\n</div>\n";
  out += kTooltip;
  out += "\n</body>\n</html>\n";
  return out;
}

}  // namespace

std::string_view NoRulePage() {
  static const std::string p = page("HTTP/1.1 503\nContent-Type: text/html\nServer: caddy\n\n",
                                    "503 Service Unavailable",
                                    "<li>该网站的域名是否已在控制面板中添加</li>\n");
  return p;
}

std::string_view UpstreamDownPage() {
  static const std::string p = page("HTTP/1.1 522\nContent-Type: text/html\nServer: Tidewick\n\n",
                                    "522 Connection timed out",
                                    "<li>域名的 DNS 配置是否正确</li>\n"
                                    "<li>源站 Web 服务器是否正在运行</li>\n"
                                    "<li>防火墙是否配置正确</li>\n"
                                    "<li>相关服务是否已启动</li>\n");
  return p;
}

}  // namespace fg::relay
