// Hostile texts for the rendering tests: each one would set window.__xss or open a
// non-web address if any part of the page treated text as markup or followed its links.
export const xssPayloads = [
  `<script>window.__xss = "script"</script>`,
  `<img src=x onerror="window.__xss='img'">`,
  `<svg onload="window.__xss='svg'"></svg>`,
  `<iframe src="javascript:window.__xss='iframe'"></iframe>`,
  `<a href="javascript:window.__xss='a'">click</a>`,
  `[md link](javascript:window.__xss='md')`,
  `[spaced](  javascript:window.__xss='sp')`,
  `[entity](&#106;avascript:window.__xss='ent')`,
  `[data](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX194c3M9MTwvc2NyaXB0Pg==)`,
  `[vb](vbscript:msgbox)`,
  `[file](file:///etc/passwd)`,
  `![img](javascript:window.__xss='mdimg')`,
  `![svg](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9IndpbmRvdy5fX3hzcz0xIi8+)`,
  `<details open ontoggle="window.__xss='details'">x</details>`,
  `<style>body{display:none}</style>`,
  `"><img src=x onerror=window.__xss=1>`,
  `[ref]\n\n[ref]: javascript:window.__xss='ref'`,
  `<javascript:window.__xss=1>`,
  `\u0000<script>window.__xss="nul"</script>\ufffd`,
  "```html\n<img src=x onerror=\"window.__xss='code'\"><script>window.__xss='code'</script>\n```",
];

export const corpusText = xssPayloads.join("\n\n");
