/*
 * Runs the installer's phases in a fixed order and turns every way of ending into one exit code.
 * The phases share a single Run, which carries the screen, the colour scheme, the saved cursor and
 * the last answer from one to the next. A phase that returns lets the run go on; an end is a
 * ProgramExit thrown by ExitProgram, so it can be taken at whatever call depth. RunProgram catches
 * it, restores the normal screen and then reports the code.
 */
#include "run/driver.h"

#include "cleanup/cleanup.h"
#include "console/colours.h"
#include "console/message_names.h"
#include "console/output.h"
#include "console/prompts.h"
#include "level/service_levels.h"
#include "log/fix_log.h"
#include "replace/drive_pass_loop.h"
#include "run/answers.h"
#include "run/startup_checks.h"

namespace vexa {

namespace {

void ClearScreen(Run& run, Cell fill = kBlankCell) {
  run.screen.ClearAll(fill);
}

// An answer code other than yes or no clears the screen and asks again. The loop is left by the
// return, or by the throw inside DeclineExit.
void InstallQuestion(Run& run) {
  for (;;) {
    ClearScreen(run);
    run.screen.SetCursorPosition(5, 0);
    AskYesNo(run, msg::kInstallQuestion);
    if (run.answer_code == kAnswerYes) return;
    if (run.answer_code == kAnswerNo) DeclineExit(run);
  }
}

void StartUp(Run& run) {
  // Taken before the cursor is first changed: ShowCursor and HideCursor overwrite just the
  // attribute of this saved shape and set the rest as read here.
  run.saved_cursor_shape = run.screen.GetCursorShape();
  DetectDisplay(run);
  run.scheme = ChooseColourScheme(run.display.display_type);
  if (run.scheme.monochrome) {
    run.screen.WriteTty(kBrightWhiteOnBlack);
    InstallQuestion(run);
    ClearScreen(run, kBlackCell);
  } else {
    run.screen.WriteTty(kCyanOnBlack);
    InstallQuestion(run);
    // Set after the question, which is still asked in cyan on black; the title screen then comes
    // up on blue.
    run.screen.WriteTty(kBrightWhiteOnBlue);
    ClearScreen(run, kBlueCell);
  }
}

void TitleScreen(Run& run) {
  HideCursor(run);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kTitleScreen);
  for (;;) {
    AlertTone(run);
    // Drops keys typed ahead, so that an Enter left over from the install question cannot dismiss
    // the title.
    run.console.FlushKeyboard();
    const Key key = run.console.ReadKey();
    // 13 is Enter and goes on; 27 is Esc and ends the run with code 1. Another key sounds the tone
    // again and waits.
    if (key.ch == 13) return;
    if (key.ch == 27) {
      ClearScreen(run);
      run.screen.SetCursorPosition(0, 0);
      CommonExit(run);
    }
  }
}

void BeginPopUpScreen(Run& run) {
  run.screen.WriteTty(kCyanOnBlack);
  ClearScreen(run);
  run.console.FlushKeyboard();
  run.screen.BeginPopUp();
}

void SetCursorAttribute(Run& run, int16_t attribute) {
  run.saved_cursor_shape.attribute = attribute;
  run.screen.SetCursorShape(run.saved_cursor_shape);
}

}  // namespace

void ShowCursor(Run& run) {
  SetCursorAttribute(run, 7);
}
void HideCursor(Run& run) {
  SetCursorAttribute(run, -1);
}

int RunProgram(Platform& platform, const RunOptions& options) {
  Run run(platform);
  // Without a caller's events the run keeps those it was built with; Ended below is called through
  // them either way.
  if (options.events != nullptr) run.events = options.events;
  if (options.attach) options.attach(run);
  // Needs no first value: RunDriver cannot return, so the try block is left through one of the two
  // handlers, or by another exception that leaves RunProgram too.
  int code;
  try {
    RunDriver(run);
  } catch (const ProgramExit& exit) {
    code = exit.code;
  } catch (const AnswersExhausted& stop) {
    code = 1;
    if (options.stopped_because != nullptr) *options.stopped_because = stop.reason;
  }
  // The pop-up ends with the program; the terminal shows the normal screen.
  platform.screen.EndPopUp();
  platform.display.Present();
  run.events->Ended(code);
  return code;
}

void RunDriver(Run& run) {
  StartUp(run);
  TitleScreen(run);
  BeginPopUpScreen(run);
  StartUpChecks(run);
  RunReplacementPhase(run);
  UpdateServiceLevels(run);
  CleanUpAndHandOff(run);
  // The clean-up always ends the run; reaching here would be a fault.
  CommonExit(run);
}

void ExitProgram(Run& run, int code) {
  (void)run;
  // Thrown rather than ending the process, so that destructors run and RunProgram can still bring
  // the normal screen back.
  throw ProgramExit{code};
}

void DeclineExit(Run& run) {
  ClearScreen(run);
  run.screen.SetCursorPosition(0, 0);
  run.screen.WriteTty(kResetColours);
  ShowCursor(run);
  run.console.FlushKeyboard();
  ExitProgram(run, 2);
}

void CommonExit(Run& run) {
  run.screen.WriteTty(kResetColours);
  ShowCursor(run);
  run.console.FlushKeyboard();
  ExitProgram(run, 1);
}

void NormalEnd(Run& run) {
  run.console.FlushKeyboard();
  ExitProgram(run, 0);
}

void ErrorExit(Run& run, int message) {
  run.console.FlushKeyboard();
  // The pop-up has to end before the clearing and the message, which belong on the normal screen
  // that stays visible after the run.
  run.screen.EndPopUp();
  ClearScreen(run);
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, message);
  run.screen.SetCursorPosition(8, 0);
  AlertTone(run);
  CommonExit(run);
}

void BoxErrorExit(Run& run, int message) {
  run.console.FlushKeyboard();
  run.screen.EndPopUp();
  ClearScreen(run);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kReplacementTitle);
  run.screen.SetCursorPosition(5, 0);
  const bool memory_box = message == msg::kInventoryMemoryBox;
  if (memory_box) {
    ShowAndLogMessage(run, message);
  } else {
    ShowMessage(run, message);
  }
  // The memory box takes 5 here where the others take 9, and the cursor row below differs by the
  // same 4 (13 against 17). Change the two together.
  HighlightBox(run, run.scheme.error_box, 6, memory_box ? 5 : 9);
  // Must come before CommonExit, which does not return.
  if (memory_box) CloseFixLog(run);
  run.screen.SetCursorPosition(memory_box ? 13 : 17, 0);
  AlertTone(run);
  CommonExit(run);
}

void DirectoryLimitExit(Run& run) {
  run.console.FlushKeyboard();
  run.screen.EndPopUp();
  ClearScreen(run);
  run.screen.SetCursorPosition(0, 0);
  ShowMessage(run, msg::kReplacementTitle);
  run.screen.SetCursorPosition(5, 0);
  ShowMessage(run, msg::kDirectoryLimit);
  CommonExit(run);
}

}  // namespace vexa
