// Parses each PowerShell file named on the command line with tree-sitter's
// PowerShell grammar and prints every syntax error or missing token with its
// line and column. Exit status: 0 all parse, 1 some do not, 2 the parser
// could not be loaded.
const { Parser, Language } = require('web-tree-sitter');
const fs = require('fs');

function problems(node, found) {
  if (node.isError || node.isMissing) found.push(node);
  for (const child of node.children) problems(child, found);
  return found;
}

(async () => {
  await Parser.init();
  const grammar = require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm');
  const parser = new Parser();
  parser.setLanguage(await Language.load(grammar));
  let failed = 0;
  for (const file of process.argv.slice(2)) {
    const tree = parser.parse(fs.readFileSync(file, 'utf8'));
    const found = problems(tree.rootNode, []);
    if (!tree.rootNode.hasError && found.length === 0) continue;
    failed++;
    for (const node of found.slice(0, 10)) {
      const where = `${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
      const what = node.isMissing ? `missing ${node.type}` : 'syntax error';
      console.log(`${where}: ${what} near ${JSON.stringify(node.text.slice(0, 40))}`);
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => {
  console.error(error);
  process.exit(2);
});
