// Compiles Fixture.sol with solc for the prague EVM (the hardfork the tests
// start anvil with) and prints its creation bytecode as hex, one line.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import solc from 'solc';

const here = dirname(fileURLToPath(import.meta.url));
const input = {
  language: 'Solidity',
  sources: { 'Fixture.sol': { content: readFileSync(join(here, 'Fixture.sol'), 'utf8') } },
  settings: { evmVersion: 'prague', outputSelection: { '*': { '*': ['evm.bytecode.object'] } } },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
if (errors.length) {
  console.error(errors.map((e) => e.formattedMessage).join('\n'));
  process.exit(1);
}
console.log(output.contracts['Fixture.sol'].Fixture.evm.bytecode.object);
