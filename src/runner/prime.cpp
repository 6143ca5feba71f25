#include <sys/stat.h>

#include <cerrno>

#include "runner/command.h"
#include "runner/generate.h"
#include "runner/run.h"

namespace palaver::runner {

namespace asio = boost::asio;

asio::awaitable<Error> chatBotGenerateInitCacheF(Cancel ctx, std::string cacheF,
                                                 std::string inputF) {
  // Only a cache that is surely missing is made; one we cannot even look at is left to the
  // generator runs, which name it anyway.
  struct stat st {};
  if (::stat(cacheF.c_str(), &st) == 0 || errno != ENOENT) co_return Error{};

  Command command = generatorCommand({"--batch-size", "8", "--prompt-cache", absolutePath(cacheF),
                                      "-f", absolutePath(inputF), "--n_predict", "1"});
  std::string printable = command.printable();
  // Standard output and standard error share the pipe: the output only ever serves to
  // explain a failure, in the order the program wrote it.
  Run run = co_await runGenerator(ctx, std::move(command), -1, 64 * 1024);
  if (!run.error) co_return Error{};
  std::string text = "error generating cache with '" + printable + "': " + run.error.text() + ": ";
  text += run.output.view();
  co_return Error::wrap(ErrorKind::Internal, std::move(text), run.error);
}

}  // namespace palaver::runner
