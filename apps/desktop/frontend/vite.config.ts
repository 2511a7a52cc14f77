import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell serves dist/ from memory under a strict CSP: every script and style must be a
// file under assets/, except the one inline <style> and <script> that index.html holds.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    // The main bundle holds the shell, sign-in, the API clients and the start-up wiring.
    chunkSizeWarningLimit: 1600,
    // One style sheet for the boot page to link.
    cssCodeSplit: false,
    // Fonts stay files: the policy admits fonts from the app's own origin only, not data: URLs.
    assetsInlineLimit: (file: string) => (/\.(woff2?|ttf|otf|eot)$/i.test(file) ? false : undefined),
    modulePreload: {
      // The polyfill would be injected as an inline script, which the CSP does not allow.
      polyfill: false,
      // The boot page preloads exactly the two vendor chunks beside the main bundle. The
      // bundler's small CommonJS helper chunk (React ships as CommonJS) stays out of the list;
      // the browser still loads it through the static imports of the chunks that use it.
      resolveDependencies: (_file, deps, { hostType }) =>
        hostType === "html" ? deps.filter((dep) => /^assets\/(ui|router)-/.test(dep)) : deps,
    },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: [
            {
            name: "ui",
            test: /[\\/]node_modules[\\/](react|react-dom|scheduler|@mantine|@floating-ui|@tabler|clsx|get-nonce|react-remove-scroll|react-remove-scroll-bar|react-style-singleton|react-number-format|tabbable|use-sidecar|use-callback-ref|tslib|detect-node-es)[\\/]/,
            priority: 2,
          },
            { name: "router", test: /[\\/]node_modules[\\/](react-router|react-router-dom|cookie|set-cookie-parser)[\\/]/, priority: 1 },
          ],
        },
      },
    },
  },
});
