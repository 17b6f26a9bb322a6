// The page's import boundaries (and nothing of style):
// - a section imports no other section: what two sections share lives in sections/parts/ (and
//   sections/types.ts), in lib/, hooks/, ui/ or a store;
// - native/ is reached only through its index (native/index.ts): the typed `invoke`, `listen`
//   and `subscribe`, the dialog and updater wrappers and the record types; the bridge and the
//   command and failure lists behind them stay inside native/;
// - the shared layers (lib/, ui/, hooks/, stores/) import no section.
// TypeScript is parsed by Babel's parser (the page's TypeScript has no parser API for ESLint);
// the rules need the imports only, not the types.
import { readdirSync } from "node:fs";
import babelParser from "@babel/eslint-parser";
import importPlugin from "eslint-plugin-import";

const src = new URL("./src/", import.meta.url);
const entries = (dir) => readdirSync(new URL(dir, src), { withFileTypes: true });

const sections = entries("sections/")
  .filter((e) => e.isDirectory() && e.name !== "parts")
  .map((e) => e.name);
const outsideNative = entries("./")
  .filter((e) => e.name !== "native")
  .map((e) => `./src/${e.name}`);

const zones = [
  ...sections.map((name) => ({
    target: `./src/sections/${name}`,
    from: "./src/sections",
    except: [`./${name}`, "./parts", "./types.ts"],
    message: "a section does not import another section: move what both need to sections/parts, lib/, ui/ or a store",
  })),
  {
    target: "./src/sections/parts",
    from: "./src/sections",
    except: ["./parts", "./types.ts"],
    message: "what sections share does not import a section",
  },
  {
    target: ["./src/lib", "./src/ui", "./src/hooks", "./src/stores"],
    from: "./src/sections",
    message: "shared code does not import a section",
  },
  {
    target: outsideNative,
    from: "./src/native",
    except: ["./index.ts"],
    message: "native/ is reached through its index (native/index.ts) only",
  },
];

const babel = (plugins) => ({
  parser: babelParser,
  parserOptions: {
    requireConfigFile: false,
    babelOptions: { babelrc: false, configFile: false, parserOpts: { plugins } },
  },
});

export default [
  { ignores: ["dist/**"] },
  { files: ["**/*.ts"], languageOptions: babel(["typescript"]) },
  { files: ["**/*.tsx"], languageOptions: babel(["typescript", "jsx"]) },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { import: importPlugin },
    settings: { "import/resolver": { node: { extensions: [".ts", ".tsx", ".js", ".json"] } } },
    rules: { "import/no-restricted-paths": ["error", { zones }] },
  },
];
