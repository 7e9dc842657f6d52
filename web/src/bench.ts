// The benchmark suite is not carried by this build: bench_on=true only records that it was asked.
import { cmd } from "./lib/commands";

export function install() {
  void cmd.benchWrite("page.json", JSON.stringify({ suite: "none" })).catch(() => {});
}
