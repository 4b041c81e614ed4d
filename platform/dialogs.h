#pragma once
// Modal dialogs: the dialog procedure (store/) sees the running dialog only
// through DialogHost, so the same procedure runs under Qt and the fake.
#include <functional>
#include <string>

namespace lanterna {

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  virtual int addListItem(int control, const std::u16string& text) = 0;  // returns its index
  virtual void clearList(int control) = 0;
  virtual void selectListItem(int control, int index) = 0;               // -1: no selection
  virtual int listSelection(int control) const = 0;                      // -1: none
  virtual std::u16string listItemText(int control, int index) const = 0;
  virtual int listCount(int control) const = 0;
  virtual void setText(int control, const std::u16string& text) = 0;
  virtual void endDialog(int result) = 0;
  // Full-screen dialog style with the soft-key bar of menu resource `menuId`;
  // false when the bar cannot be made (the title-bar OK still works).
  virtual bool initFullScreen(int menuId) { return true; }
  // Places `control` over the dialog's whole client area and shows it.
  virtual void fillClientArea(int control) {}
};

// Paint: the dialog is being painted; Close: the window's close request.
enum class DialogEvent { Init, Command, Paint, Close };

// Returns true when it handled the event.
using DialogProc = std::function<bool(DialogHost& host, DialogEvent event, int command)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Runs dialog `templateId` modally; returns the endDialog result.
  virtual int run(int templateId, DialogProc proc) = 0;
};

Dialogs* dialogs();
void setDialogs(Dialogs* d);

}  // namespace lanterna
