// Chat text as Markdown: GitHub tables and lists, TeX math, highlighted code and Mermaid
// diagrams. Markup inside the text is never made into elements: raw HTML is dropped by the
// renderer, links open outside the app, and a diagram is shown as an image (an SVG image
// runs no script and cannot reach the page).
import { useEffect, useState } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeKatex from "rehype-katex";
import rehypeHighlight from "rehype-highlight";
import "katex/dist/katex.min.css";
import "highlight.js/styles/github.css";
import { openExternalLink } from "../app/external";

let diagramCount = 0;

async function renderDiagram(source: string): Promise<string> {
  const { default: mermaid } = await import("mermaid");
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    htmlLabels: false,
    flowchart: { htmlLabels: false },
  });
  const { svg } = await mermaid.render(`vorlix-diagram-${++diagramCount}`, source);
  return svg;
}

export function MermaidDiagram({ source }: { source: string }) {
  const [svg, setSvg] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    renderDiagram(source).then(
      (made) => live && setSvg(made),
      (error: unknown) => live && setFailed(error instanceof Error ? error.message : String(error)),
    );
    return () => {
      live = false;
    };
  }, [source]);
  if (failed) {
    return (
      <pre className="ai-code" data-testid="diagram-failed">
        {source}
      </pre>
    );
  }
  if (!svg) return <div className="ai-diagram-wait">…</div>;
  return <img className="ai-diagram" data-testid="diagram" alt="diagram" src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`} />;
}

const components: Components = {
  a({ href, children }) {
    return (
      <a
        href={href}
        onClick={(event) => {
          event.preventDefault();
          if (href) void openExternalLink(href);
        }}
      >
        {children}
      </a>
    );
  },
  code({ className, children, ...rest }) {
    const language = /language-(\w+)/.exec(className ?? "")?.[1];
    if (language === "mermaid") return <MermaidDiagram source={String(children).replace(/\n$/, "")} />;
    return (
      <code className={className} {...rest}>
        {children}
      </code>
    );
  },
  img({ alt }) {
    // Remote images would leave the app's own origin; their text stands in.
    return <span className="ai-image-alt">{alt ? `[${alt}]` : "[image]"}</span>;
  },
};

export function ChatMarkdown({ text }: { text: string }) {
  return (
    <div className="ai-markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm, remarkMath]}
        rehypePlugins={[rehypeKatex, [rehypeHighlight, { detect: false, plainText: ["mermaid", "math"] }]]}
        skipHtml
        urlTransform={defaultUrlTransform}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
