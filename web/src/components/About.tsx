import { useApp, openExternal } from '../context';

const LINKS = [
  { url: 'https://www.rfc-editor.org/rfc/rfc7519', text: 'JSON Web Tokens (RFC 7519)' },
  { url: 'https://grpc.io/', text: 'gRPC' },
  { url: 'https://www.sqlite.org/', text: 'SQLite' },
];

export function About() {
  const { api } = useApp();
  return (
    <section className="screen" aria-labelledby="about-title" data-testid="about">
      <h1 id="about-title" className="screen-title">
        About
      </h1>
      <div className="card about">
        <img src="/icon.png" alt="" width={64} height={64} />
        <div>
          <h2>Tessary</h2>
          <p>
            Tessary keeps folders in step across your own devices, directly from device to device. Nothing passes
            through a cloud: peers find each other through a discovery server, connect directly when they can and
            through a relay when they must, and every connection is encrypted.
          </p>
          <p className="muted">
            This dashboard is served by the node itself and works offline. Everything it shows comes from the
            node's control API.
          </p>
          <h3>Built with</h3>
          <ul className="links">
            {LINKS.map((l) => (
              <li key={l.url}>
                <a
                  href={l.url}
                  onClick={(e) => {
                    e.preventDefault();
                    void openExternal(api, l.url);
                  }}
                >
                  {l.text}
                </a>
              </li>
            ))}
          </ul>
        </div>
      </div>
    </section>
  );
}
