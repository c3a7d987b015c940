// The serve command: the device in a browser (serve/). Its row is offered where the build has
// the server.
#include "cli_text.h"
#include "command.h"
#include "numbers.h"
#include "serve/serve.h"

namespace zoltcli {
namespace {

struct ServeCommand final : Command {
  ServeOptions options;
  bool no_open = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("--port", options.port, "the port on 127.0.0.1 (default: one the system picks)")
        ->transform(Decimal());
    command.add_flag("--no-open", no_open, "print the address only; open no browser");
    command.add_flag("--json", invocation.output.json,
                     "the address as one JSON object (device, url, port, token) once the page is served");
    Examples(command, {"zolt serve", "zolt serve --port 8765 --no-open", "zolt serve --json --no-open"},
             "The address holds a token that every request needs. Edits stay on the page until its \"Write to the "
             "device\" button; docs/ZOLT.md describes the page's HTTP interface for scripts.");
  }
  // Where the server is not linked in, the command is the program that has it, started anew.
  Needs Needed(Needs declared) const override { return ServeInProcess() ? declared : Needs::kNothing; }
  int RunAlone(Invocation &invocation) override { return ServeElsewhere(invocation.argc, invocation.argv); }
  int Run(Context &context) override {
    options.open = !no_open;
    options.output = context.output;
    return Serve(context.monitor, options);
  }
};

constexpr CommandRow kRows[] = {
    Row<ServeCommand>("serve", "the device in a browser: a page on 127.0.0.1 to see, add, order and remove files",
                      Needs::kEdit, ServeOffered),
};

}  // namespace

const Family kServing{kRows};

}  // namespace zoltcli
