/*
 * Keeps two fixed tables, one of menus and one of dialog layouts, and looks entries up by number.
 * A dialog refers to its menu by number through menuId, so 130 names menu 131 while 105 and 175
 * share menu 132. The tables are built on first use and never change, so the returned pointers
 * stay valid while the program runs.
 */
#include "platform/resources.h"

// Two steps are needed: the outer macro expands LANTERNA_VERSION first, and the inner one then
// pastes u onto the resulting literal. Pasting directly would give the unknown name
// uLANTERNA_VERSION.
#define LANTERNA_U16_(s) u##s
#define LANTERNA_U16(s) LANTERNA_U16_(s)

namespace lanterna {

namespace {

const std::vector<MenuResource>& menus() {
  static const std::vector<MenuResource> table = {
      {160, u"选项", 0,
       {{u"重载页面", 32855}, {u"设置", 32788}, {u"关于", 32777}, {u"帮助", 32864}},
       u"退出", 32815},
      {102, u"选项", 0,
       {{u"定位     ", 32796}, {u"暂停", 32797}, {u"全屏", 32862}, {u"帮助", 32866}, {u"退出", 32781}},
       u"返回页面", 32776},
      {131, u"选项", 0, {{u"恢复默认设置", 32792}}, u"返回", 2},
      {132, u"确定", 1, {}, u"", 0},
      {134, u"确定", 1, {}, u"返回", 2},
  };
  return table;
}

const std::vector<DialogTemplate>& templates() {
  using K = ControlKind;
  static const std::vector<DialogTemplate> table = {
      {105, 151, 130, 132, u"MS Shell Dlg", 9,
       {{K::Label, 201, u"Lanterna " LANTERNA_U16(LANTERNA_VERSION), 10, 20, 130, 14},
        {K::Label, 202, u"流媒体播放器", 10, 40, 130, 14},
        {K::Label, 203, u"仅供学习与测试使用。", 10, 60, 130, 28}}},
      {130, 151, 130, 131, u"MS Shell Dlg", 9,
       {{K::Label, 0, u"网络类型:", 0, 12, 42, 15},
        {K::List, 1001, u"", 45, 10, 81, 13},
        {K::Label, 0, u"视频翻转:", 0, 32, 42, 15},
        {K::List, 1002, u"", 45, 30, 81, 13},
        {K::Label, 0, u"播放音量:", 0, 53, 45, 12},
        {K::List, 1003, u"", 45, 52, 81, 13},
        {K::Label, 0, u"重连次数:", 0, 74, 45, 12},
        {K::List, 1006, u"", 45, 73, 81, 13},
        {K::Label, 0, u"CMWAP限制:", 0, 94, 45, 12},
        {K::List, 1004, u"", 45, 93, 81, 13}}},
      {133, 151, 130, 134, u"MS Shell Dlg", 9,
       {{K::Label, 0, u"时间：", 3, 31, 35, 16}, {K::List, 1005, u"", 42, 29, 81, 15}}},
      {175, 178, 178, 132, u"Microsoft Sans Serif", 10, {{K::Edit, 1010, u"", 1, 2, 138, 165}}},
  };
  return table;
}

}  // namespace

const MenuResource* findMenuResource(int id) {
  // A linear search that returns the first match, so a repeated number would hide the later entry.
  for (const auto& m : menus())
    if (m.id == id) return &m;
  return nullptr;
}

const DialogTemplate* findDialogTemplate(int id) {
  for (const auto& t : templates())
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace lanterna
