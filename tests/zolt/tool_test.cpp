// What every command shares, end to end: the device attached or refused, the trace and the
// progress bar on standard error, usage errors, the help, the man page and the completion.
#include <algorithm>

#include "image_file.h"
#include "zolt_fixture.h"
#include "zoltapi.h"

namespace {

using namespace zolt_test;

// Runs the built zolt binary as separate processes and judges it by exit status, standard output
// and standard error. Each test gets its own scratch directory from the fixture, and On() puts
// that directory's image ahead of the arguments, while Zolt() passes them untouched. No image
// exists until a test makes one, through `zolt create` or by writing the file itself. A status of
// 1 means the device or image was refused, and 2 means the command line was wrong. Completion is
// checked by sourcing the generated script in a real bash.
class ToolTest : public ZoltFixture {};

TEST_F(ToolTest, DamagedImagesAndMissingDevicesAreRefusedUntouched) {
  // `make` writes the bad image at the path it is given; `message` need only be part of the error
  // line.
  struct Case {
    std::string name;
    std::function<void(const std::string &)> make;
    std::string message;
    bool clock_refused = true;  // setting the clock needs the device, not its file system
  };
  // The returned closure captures by value because it runs later, from the table, when the vendor
  // and product temporaries are gone. A failed ASSERT_TRUE leaves only the closure, not the test.
  const auto write_image = [](const emu::Geometry &g, const std::string &vendor, const std::string &product) {
    return [=](const std::string &path) {
      std::string error;
      ASSERT_TRUE(emu::CreateImage(path, g, vendor, product, &error)) << error;
    };
  };
  // CreateImage must still accept this geometry: the image is well formed and attaches, and only
  // mounting it fails.
  emu::Geometry no_cluster_size = Small();
  no_cluster_size.ClusterSize = 0;
  const std::vector<Case> cases = {
      {"cut short",
       [&](const std::string &path) {
         // A valid image first, then one byte off its end, so that its length is the only thing
         // wrong.
         write_image(Small(), "OVRA", "Pelnavio Display")(path);
         fs::resize_file(path, fs::file_size(path) - 1);
       },
       "does not match its geometry"},
      {"not an image", [](const std::string &path) { WriteAll(path, Bytes(4096, 'x')); }, "is not a device image"},
      {"another disk", write_image(Small(), "ACME", "Plain Disk"), "no device found"},
      {"unmountable geometry", write_image(no_cluster_size, "OVRA", "Pelnavio Display"), "cannot be mounted", false},
  };
  // A readable input file, so that a failing `add` can only be blamed on the image.
  const std::string input = Input("a", Random(100, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path, so the snapshot has to be taken after `make` and before the
    // first command.
    c.make(image);
    const Bytes before = ReadAll(image);
    std::vector<std::vector<std::string>> commands = {{"info"}, {"ls"}, {"add", input}, {"clear"}};
    if (c.clock_refused) commands.push_back({"clock", "--now"});
    for (const std::vector<std::string> &args : commands) {
      const Result run = On(args);
      EXPECT_EQ(run.status, 1) << args[0];
      EXPECT_THAT(run.err, HasSubstr(c.message)) << args[0];
      // Exactly one newline: the reason takes one line, with no usage text or trace around it.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // Compared once after all the commands, `add` and `clear` included, so a write by one of them
    // shows here.
    EXPECT_EQ(ReadAll(image), before);
  }
  const Result missing = Zolt({"--image", (dir / "absent.img").string(), "ls"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open image"));
}

TEST_F(ToolTest, TraceGoesToStandardErrorOnlyWhenAsked) {
  Ok({"create", image});
  const Result plain = On({"ls"});
  EXPECT_EQ(plain.err, "");
  const Result traced = On({"--trace", "add", Input("a", Random(600, 1))});
  EXPECT_EQ(traced.status, 0);
  EXPECT_THAT(traced.err, HasSubstr("\n>>>'ZOLT1_Detect'>>>\n"));
  // The image is fresh, so the one file added gets number 0.
  EXPECT_THAT(traced.err, HasSubstr("add file no[0], size = 600\n"));
  EXPECT_THAT(traced.err, HasSubstr("Update EraseUnit[1] to device...\n"));
  EXPECT_THAT(traced.out, Not(HasSubstr(">>>")));
  // The only files added are the user's: no trial edit measures the device.
  EXPECT_THAT(traced.err, Not(HasSubstr("add file no[1]")));
  EXPECT_THAT(traced.err, Not(HasSubstr("size = 0\n")));
}

TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
  Ok({"create", image});
  const std::vector<std::string> add = {"add", Input("a", Random(5000, 1)), Input("b", Random(5000, 2))};
  const Result piped = On(add);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  const Result terminal = On(add, StderrOnTerminal());
  EXPECT_EQ(terminal.status, 0);
  EXPECT_THAT(terminal.err, HasSubstr("adding ["));
  EXPECT_THAT(terminal.err, HasSubstr("] 100%"));
  EXPECT_THAT(terminal.err, HasSubstr("writing ["));
  // The same `add` ran twice, piped and on the terminal, so two files of 5000 bytes each time make
  // four.
  EXPECT_EQ(Sizes(), (std::vector<std::size_t>{5000, 5000, 5000, 5000}));
}

// The command line's conventions: exit 2 for usage, the command's own help named, a suggestion.
TEST_F(ToolTest, UsageErrorsExitTwoAndNameTheCommandsHelp) {
  Ok({"create", image});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"lst"}, "no command \"lst\"; did you mean ls?"},
      {{"del", "0"}, "did you mean rm?"},
      {{"help", "ad"}, "did you mean add?"},
      {{"ls", "--bogus"}, "(zolt help ls for usage)"},
      {{"get"}, "(zolt help get for usage)"},
      {{"clock", "--weekday", "3"}, "(zolt help clock for usage)"},
      {{"clock", "--set", "2009-02-30 10:00:00"}, "not a clock time"},
      {{"create", (dir / "x.img").string(), "--panel", "wide"}, "(zolt help create for usage)"},
      {{}, "(zolt help for usage)"},
  };
  // On() adds the image even to the empty argument list, so that case is an option with no command
  // after it. 2009-02-30 has the right form but names a day that February lacks.
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result run = On(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
  }
  const Result version = Zolt({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zolt " ZOLTAPI_VERSION_STRING " (zoltapi " ZOLTAPI_VERSION_STRING ")\n");
  for (const std::string command : {"info", "ls", "add", "get", "rm", "swap", "clear", "check", "clock", "create"}) {
    const Result help = Zolt({"help", command});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_THAT(help.out, HasSubstr("Examples:\n  zolt " + command)) << command;
  }
  // -q leaves only what was asked for.
  EXPECT_EQ(Ok({"-q", "add", Input("a", Random(10, 1))}), "");
  // help alone is the tool's help, not the help command's.
  EXPECT_THAT(Zolt({"help"}).out, HasSubstr("Usage: zolt [OPTIONS] SUBCOMMAND"));
}

// The man page and the bash completion come from the same help texts.
TEST_F(ToolTest, ManPageAndCompletionFollowTheHelpTexts) {
  const Result man = Zolt({"help", "--generate", "man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_THAT(man.out, HasSubstr(".TH ZOLT 1"));
  for (const std::string command : {"ls", "add", "check", "clock", "create"})
    EXPECT_THAT(man.out, HasSubstr(".SS " + command + "\n")) << command;
  // A roff source writes a literal minus as `\-`, so `--kinds` appears there as `\-\-kinds`.
  EXPECT_THAT(man.out, HasSubstr("zolt ls \\-\\-kinds"));
  const fs::path script = dir / "zolt.bash";
  const std::string completion = Zolt({"help", "--generate", "bash"}).out;
  WriteAll(script, Bytes(completion.begin(), completion.end()));
  // What bash offers for the last of `words`.
  const auto complete = [&](const std::string &words, int cword) {
    // Sets the variables bash itself would set and calls the completion function directly. `words`
    // is pasted in unquoted, so the shell splits it at spaces; `cword` counts from 0 at "zolt",
    // which makes 2 the `--k` of "zolt ls --k". Candidates come back on one line, separated by
    // spaces.
    const zolt_test::Outcome reply = zolt_test::Run({"/bin/bash", "-c",
                                                     "source " + script.string() + "; COMP_WORDS=(" + words +
                                                         "); COMP_CWORD=" + std::to_string(cword) +
                                                         "; _zolt; echo ${COMPREPLY[*]}"});
    EXPECT_EQ(reply.status, 0) << reply.err;
    return reply.out;
  };
  EXPECT_EQ(complete("zolt l", 1), "ls\n");
  EXPECT_EQ(complete("zolt ls --k", 2), "--kinds\n");
  // The global option and its value come first; x.img must not be taken for the command.
  EXPECT_EQ(complete("zolt --image x.img ch", 3), "check\n");
  // Values by their kind, as the commands define them: choices, files, directories.
  EXPECT_EQ(complete("zolt create --preset r", 3), "realistic\n");
  EXPECT_EQ(complete("zolt --transport u ls", 2), "usb\n");
  // The directory `saved` and the file `saved.img` share the prefix "save", so the replies tell an
  // argument that takes a directory from one that takes a file.
  fs::create_directory(dir / "saved");
  WriteAll(dir / "saved.img", {});
  const std::string prefix = (dir / "save").string();
  EXPECT_EQ(complete("zolt backup " + prefix, 2), (dir / "saved").string() + "\n");
  EXPECT_EQ(complete("zolt get --all " + prefix, 3), (dir / "saved").string() + "\n");
  const std::string files = complete("zolt --image " + prefix, 2);
  EXPECT_THAT(files, HasSubstr((dir / "saved.img").string()));
  EXPECT_EQ(std::count(files.begin(), files.end(), ' '), 1) << files;  // the directory too, nothing else
}

}  // namespace
